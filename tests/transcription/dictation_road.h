// The dictation road through the application's own dispatch, shared by the
// tests of the scripted engine and of the real one: a spoken WAV (made by
// espeak-ng) plays as the microphone, `pactl` is a script on PATH that
// records its calls, and one catalogue entry is pinned to the test's model
// file so that it counts as installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/app_data_dir.h"
#include "base/hash.h"
#include "settings/app_settings.h"
#include "testing/dispatched_app.h"
#include "transcription/catalogue.h"
#include "transcription/dictation.h"

namespace quorvel::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline json reply_json(const CommandReply& reply) {
  EXPECT_TRUE(reply.ok) << reply.text;
  return reply.ok ? json::parse(reply.text) : json();
}

class DictationRoad : public ::testing::Test {
 protected:
  // `engine` is the speech engine library, `model` the catalogue entry the
  // test pins, `model_file` what its installed file holds, `sentence` what
  // the microphone says.
  DictationRoad(std::string engine, std::string model, std::string model_file,
                std::string sentence = "write a test for the parser")
      : engine_path_(std::move(engine)),
        model_(std::move(model)),
        model_file_(std::move(model_file)),
        sentence_(std::move(sentence)) {}

  void SetUp() override {
    fs::path wav = scratch_.path() / "speech.wav";
    std::string say = "espeak-ng -s 150 -w '" + wav.string() + "' '" + sentence_ + "' 2>/dev/null";
    ASSERT_EQ(std::system(say.c_str()), 0) << "espeak-ng is needed to speak the fixture";
    setenv("QUORVEL_TEST_MICROPHONE_WAV", wav.c_str(), 1);
    setenv("QUORVEL_SPEECH_ENGINE", engine_path_.c_str(), 1);
    // `pactl` says the output is audible and records every call.
    fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    pactl_log_ = scratch_.path() / "pactl.log";
    write_file(bin / "pactl", "#!/bin/sh\necho \"$@\" >> '" + pactl_log_.string() +
                                  "'\n[ \"$1\" = get-sink-mute ] && echo 'Mute: no'\nexit 0\n");
    fs::permissions(bin / "pactl", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    pin_model(model_file_);
    app_ = std::make_unique<DispatchedApp>(json::array(), [](shell::NullApp& app) {
      app.manage(transcription::new_transcription_state(app));
    });
    models_ = app_data_dir().value() / "models";
    recordings_ = app_data_dir().value() / "recordings";
    (void)settings::change_settings([](settings::AppSettings& s) { s.transcription = {}; });
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(models_);
    fs::remove_all(recordings_);
    transcription::replace_transcription_catalogue_for_testing({});
  }

  // The test's catalogue entry pinned to `content`.
  void pin_model(const std::string& content) {
    auto entries = transcription::transcription_catalogue();
    for (auto& entry : entries) {
      if (entry.id != model_) continue;
      entry.size_bytes = content.size();
      entry.sha256 = hash::sha256_hex(content);
    }
    transcription::replace_transcription_catalogue_for_testing(entries);
  }
  void install_model() {
    fs::create_directories(models_);
    write_file(model_path(), model_file_);
  }
  fs::path model_path() const { return models_ / (model_ + ".gguf"); }
  json call(std::string_view name, const json& args = json::object()) {
    return reply_json(call_command(*app_, name, args));
  }
  // Records until the meter has moved and the spoken sentence has played.
  json dictate() {
    EXPECT_EQ(call("start_transcription"), json(nullptr));
    float peak = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         peak == 0 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
      peak = call("transcription_level").get<float>();
    }
    EXPECT_GT(peak, 0.0f);
    std::this_thread::sleep_for(2500ms);
    return call("stop_transcription");
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> found;
    if (fs::exists(recordings_))
      for (auto& entry : fs::directory_iterator(recordings_)) found.push_back(entry.path());
    return found;
  }

  RestoredVariable tmpdir_{"TMPDIR"};
  RestoredVariable path_{"PATH"};
  RestoredVariable microphone_{"QUORVEL_TEST_MICROPHONE_WAV"};
  RestoredVariable engine_{"QUORVEL_SPEECH_ENGINE"};
  TempDir scratch_;
  fs::path pactl_log_;
  fs::path models_;
  fs::path recordings_;
  std::unique_ptr<DispatchedApp> app_;
  std::string engine_path_;
  std::string model_;
  std::string model_file_;
  std::string sentence_;
};

}  // namespace quorvel::testing
