// The speech engine the program ships (whisper.cpp on ggml's CPU backend):
// what its C interface answers for each kind of model file and argument,
// and dictation through the dispatched application with it loaded in place
// of the scripted engine. A real whisper.cpp model, where one is at hand,
// is named by QUORVEL_WHISPER_MODEL; the spoken sentence must come back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "dictation_road.h"
#include "tiny_whisper_model.h"
#include "transcription/speech_engine_abi.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// A GGUF file with no tensors that names its architecture.
std::string gguf_of(std::string_view architecture) {
  std::string key = "general.architecture";
  std::string out = "GGUF" + le(3, 4) + le(0, 8) + le(1, 8);
  out += le(key.size(), 8) + key + le(8, 4);
  out += le(architecture.size(), 8) + std::string(architecture);
  out.resize((out.size() + 31) / 32 * 32, '\0');
  return out;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string tiny_model(const std::string& word) {
  testing::TempDir dir;
  testing::write_tiny_whisper_model(dir.path() / "tiny.bin", word);
  return read_bytes(dir.path() / "tiny.bin");
}

const quorvel_speech_engine& engine() {
  static const quorvel_speech_engine* table = [] {
    void* library = dlopen(QUORVEL_SPEECH_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    auto entry =
        reinterpret_cast<quorvel_speech_engine_entry>(dlsym(library, QUORVEL_SPEECH_ENGINE_ENTRY));
    return entry();
  }();
  return *table;
}

constexpr quorvel_speech_load_params kLoad{sizeof(quorvel_speech_load_params), 2};
constexpr quorvel_speech_session_params kSession{sizeof(quorvel_speech_session_params)};
constexpr quorvel_speech_run_params kRun{sizeof(quorvel_speech_run_params), 16'000};

TEST(BuiltSpeechEngine, LoadTellsEachKindOfModelFileApart) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // no file at all when empty
    std::int32_t status;
  };
  const Case cases[] = {
      {"missing.bin", std::nullopt, 3},
      {"empty.bin", "", 4},
      {"wave.bin", "RIFF" + le(36, 4) + "WAVEfmt ", 4},
      {"header-only.gguf", "GGUF", 4},
      {"parakeet.gguf", gguf_of("parakeet"), 5},
      {"canary.gguf", gguf_of("canary"), 5},
      {"whisper.gguf", gguf_of("whisper"), 6},
      // whisper.cpp's magic with the hyperparameters cut short.
      {"short.bin", le(0x67676d6c, 4) + le(51864, 4), 4},
      // A float32 whisper.cpp model: ggml's convolution would abort on it.
      {"float32.bin", le(0x67676d6c, 4) + std::string(40, '\x01') + le(0, 4), 6},
  };
  for (const Case& c : cases) {
    fs::path path = dir.path() / c.name;
    if (c.bytes) testing::write_file(path, *c.bytes);
    quorvel_speech_model* model = nullptr;
    EXPECT_EQ(engine().load(path.c_str(), &kLoad, &model), c.status) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
  }
  quorvel_speech_load_params old{4, 0};
  quorvel_speech_model* model = nullptr;
  EXPECT_EQ(engine().load((dir.path() / "parakeet.gguf").c_str(), &old, &model), 14);
  EXPECT_EQ(engine().load((dir.path() / "parakeet.gguf").c_str(), nullptr, &model), 14);
  EXPECT_STREQ(engine().status_text(5), "unsupported architecture");
  EXPECT_STREQ(engine().status_text(19), "unknown status");
}

TEST(BuiltSpeechEngine, TinyModelRunsTheWholeModelAndChecksItsArguments) {
  testing::TempDir dir;
  testing::write_tiny_whisper_model(dir.path() / "tiny.bin", "hello");
  quorvel_speech_model* raw_model = nullptr;
  ASSERT_EQ(engine().load((dir.path() / "tiny.bin").c_str(), &kLoad, &raw_model), 0);
  std::unique_ptr<quorvel_speech_model, void (*)(quorvel_speech_model*)> model(
      raw_model, engine().model_release);
  quorvel_speech_session* raw_session = nullptr;
  quorvel_speech_session_params old_session{2};
  EXPECT_EQ(engine().session_open(model.get(), &old_session, &raw_session), 14);
  ASSERT_EQ(engine().session_open(model.get(), &kSession, &raw_session), 0);
  std::unique_ptr<quorvel_speech_session, void (*)(quorvel_speech_session*)> owned(
      raw_session, engine().session_free);
  quorvel_speech_session* session = owned.get();

  std::vector<float> tone(16'000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2 * 3.14159265f * 440 * static_cast<float>(i) / 16'000);
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_EQ(engine().run(session, tone.data(), static_cast<std::int32_t>(tone.size()), &kRun), 0);
    EXPECT_STREQ(engine().result_text(session), " hello");
  }
  struct Case {
    const float* samples;
    std::int32_t count;
    quorvel_speech_run_params params;
    std::int32_t status;
  };
  const Case cases[] = {
      {tone.data(), 16'000, {sizeof(quorvel_speech_run_params), 8'000}, 9},
      {tone.data(), 16'000, {4, 16'000}, 14},
      {tone.data(), -1, kRun, 1},
      {nullptr, 16, kRun, 1},
      {nullptr, 0, kRun, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine().run(session, c.samples, c.count, &c.params), c.status) << c.count;
  EXPECT_STREQ(engine().result_text(session), "") << "an empty run leaves no old text";
}

class BuiltEngineDictation : public testing::DictationRoad {
 protected:
  BuiltEngineDictation()
      : DictationRoad(QUORVEL_SPEECH_ENGINE_LIBRARY, "whisper-small", tiny_model("hello")) {}
};

TEST_F(BuiltEngineDictation, SpokenPromptRunsThroughTheBuiltEngine) {
  install_model();
  EXPECT_EQ(call("select_transcription_model", {{"modelId", "whisper-small"}}), json(nullptr));
  auto outcome = dictate();
  ASSERT_EQ(outcome["kind"], "text") << outcome.dump();
  EXPECT_EQ(outcome["value"], "hello");
  EXPECT_TRUE(recordings().empty());
}

class CatalogueModelDictation : public testing::DictationRoad {
 protected:
  CatalogueModelDictation()
      : DictationRoad(QUORVEL_SPEECH_ENGINE_LIBRARY, "parakeet-unified-en-0.6b",
                      gguf_of("parakeet")) {}
};

TEST_F(CatalogueModelDictation, GgufModelIsRefusedByItsArchitectureAndTheRecordingKept) {
  install_model();
  call("select_transcription_model", {{"modelId", "parakeet-unified-en-0.6b"}});
  auto outcome = dictate();
  ASSERT_EQ(outcome["kind"], "failed") << outcome.dump();
  EXPECT_EQ(outcome["value"]["message"],
            "could not load the transcription model: model load failed: load " +
                model_path().string() + ": unsupported architecture (status 5)");
  EXPECT_TRUE(fs::exists(outcome["value"]["audioPath"].get<std::string>()));
}

std::string whisper_model_file() {
  const char* path = std::getenv("QUORVEL_WHISPER_MODEL");
  return path && *path ? read_bytes(path) : "";
}

class WhisperModelDictation : public testing::DictationRoad {
 protected:
  WhisperModelDictation()
      : DictationRoad(QUORVEL_SPEECH_ENGINE_LIBRARY, "whisper-small", whisper_model_file()) {}
};

TEST_F(WhisperModelDictation, SpokenSentenceComesBackInWords) {
  if (model_file_.empty()) GTEST_SKIP() << "QUORVEL_WHISPER_MODEL names no whisper.cpp model file";
  install_model();
  call("select_transcription_model", {{"modelId", "whisper-small"}});
  auto started = std::chrono::steady_clock::now();
  auto outcome = dictate();
  ASSERT_EQ(outcome["kind"], "text") << outcome.dump();
  std::string heard = outcome["value"];
  std::printf("heard \"%s\" in %.2f s (recording included)\n", heard.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  std::transform(heard.begin(), heard.end(), heard.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"write", "test", "parser"})
    EXPECT_NE(heard.find(word), std::string::npos) << word << " in " << heard;
}

}  // namespace
}  // namespace quorvel::transcription
