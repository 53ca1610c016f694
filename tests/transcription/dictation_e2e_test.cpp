// Dictation through the application's own dispatch: a spoken WAV (made by
// espeak-ng) plays as the microphone, the scripted speech engine transcribes,
// `pactl` is a script on PATH that records its calls, and the model hub is a
// loopback server.
#include <gtest/gtest.h>

#include <map>

#include "dictation_road.h"
#include "fakes/scripted_http/scripted_http_server.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::call_command;
using testing::ScriptedHttpServer;

constexpr const char* kModel = "whisper-small";
// The model file the scripted engine understands: the text after "text=" is its answer, with
// {samples} replaced by the number of samples it was given. The spaces around the text are there
// so the test can see them trimmed.
const std::string kModelFile = "GGUF\ntext=  heard {samples} samples \n";

class Dictation : public testing::DictationRoad {
 protected:
  Dictation() : DictationRoad(QUORVEL_FAKE_SPEECH_ENGINE, kModel, kModelFile) {}
};

TEST_F(Dictation, SpokenPromptBecomesTextWhileTheOutputIsMuted) {
  install_model();
  EXPECT_EQ(call("select_transcription_model", {{"modelId", kModel}}), json(nullptr));
  auto status = call("transcription_status");
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["installed"], json::array({kModel}));
  EXPECT_EQ(status["devices"],
            json::parse(R"J([{"name":"Test microphone (speech.wav)","isDefault":true}])J"));
  EXPECT_EQ(status["devicesError"], json(nullptr));

  auto outcome = dictate();
  ASSERT_EQ(outcome["kind"], "text") << outcome.dump();
  // The engine got the recording at 16 kHz: espeak speaks at 22,050 Hz.
  int samples = std::stoi(outcome["value"].get<std::string>().substr(6));
  // Between one and five seconds of sound at 16,000 samples a second. The number was read after
  // the six characters of "heard ", and stoi stops at the space behind it.
  EXPECT_GT(samples, 16'000);
  EXPECT_LT(samples, 16'000 * 5);
  EXPECT_EQ(outcome["value"].get<std::string>().find("heard "), 0u) << "trimmed";
  EXPECT_TRUE(recordings().empty()) << "a transcribed recording goes to the Trash";
  // The mute state is asked for before it is changed, then set, then undone. The log is compared
  // before the second dictation, which could add calls of its own.
  EXPECT_EQ(testing::read_file(pactl_log_),
            "get-sink-mute @DEFAULT_SINK@\nset-sink-mute @DEFAULT_SINK@ 1\nset-sink-mute "
            "@DEFAULT_SINK@ 0\n");
  // A start while recording begins afresh: the first second is dropped, so
  // the engine hears the sentence once. The model stays loaded meanwhile.
  EXPECT_EQ(call("start_transcription"), json(nullptr));
  // Records a second that the next start has to throw away.
  std::this_thread::sleep_for(1000ms);
  auto again = dictate();
  ASSERT_EQ(again["kind"], "text") << again.dump();
  // Keeping that second would add about 16,000 samples. The tolerance is a tenth of a count below
  // 80,000, so less than 8,000, and the extra second would show.
  EXPECT_NEAR(std::stoi(again["value"].get<std::string>().substr(6)), samples, samples / 10);
  // One line for two dictations: the second one used the model already loaded.
  EXPECT_EQ(testing::read_file(models_ / (std::string(kModel) + ".gguf.loads")), "load\n");
}

TEST_F(Dictation, RecordingKeptWithoutModelIsRetriedOnceInstalled) {
  // With no model the start is refused and nothing records, so the stop that follows finds nothing
  // and the cancel has nothing to do.
  EXPECT_EQ(call("start_transcription"), json::parse(R"({"kind":"needsModel"})"));
  EXPECT_EQ(call("stop_transcription"), json::parse(R"({"kind":"empty"})"));
  EXPECT_EQ(call("cancel_transcription"), json(nullptr));

  install_model();
  call("select_transcription_model", {{"modelId", kModel}});
  EXPECT_EQ(call("start_transcription"), json(nullptr));
  // Removed while the recording runs: the start was allowed, but at the stop there is no model
  // left to transcribe with.
  EXPECT_EQ(call("delete_transcription_model", {{"modelId", kModel}}), json(nullptr));
  std::this_thread::sleep_for(2500ms);
  auto outcome = call("stop_transcription");
  ASSERT_EQ(outcome["kind"], "needsModel") << outcome.dump();
  std::string kept = outcome["value"]["audioPath"];
  // The path handed back is the one recording in the folder, so nothing else was left there.
  EXPECT_EQ(recordings(), std::vector<fs::path>{fs::path(kept)});

  install_model();
  call("select_transcription_model", {{"modelId", kModel}});
  auto retried = call("retry_transcription", {{"path", kept}});
  EXPECT_EQ(retried["kind"], "text") << retried.dump();
  EXPECT_FALSE(fs::exists(kept));
  // The successful retry took the recording away, so the same path now fails with a message that
  // names it.
  auto again = call_command(*app_, "retry_transcription", json{{"path", kept}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text.find(kept + " is not there any more: "), 0u) << again.text;
  // A path outside the saved recordings gets its own refusal, not the one for a missing file.
  auto outside = call_command(*app_, "retry_transcription", json{{"path", pactl_log_.string()}});
  EXPECT_EQ(outside.text, pactl_log_.string() + " is not a saved recording");
}

TEST_F(Dictation, FailedRunKeepsTheRecordingForARetry) {
  // A damaged model file of the catalogue's length: installed, but it does not load.
  fs::create_directories(models_);
  testing::write_file(models_ / (std::string(kModel) + ".gguf"),
                      std::string(kModelFile.size(), 'x'));
  call("select_transcription_model", {{"modelId", kModel}});
  auto outcome = dictate();
  ASSERT_EQ(outcome["kind"], "failed") << outcome.dump();
  std::string path = models_ / (std::string(kModel) + ".gguf");
  // The engine's own reason, with the model's path and the status, must reach the user behind the
  // application's words.
  EXPECT_EQ(outcome["value"]["message"],
            "could not load the transcription model: model load failed: load " + path +
                ": gguf load error (status 4)");
  std::string kept = outcome["value"]["audioPath"];
  EXPECT_TRUE(fs::exists(kept));
  // Puts a sound model in place of the damaged one, so the same recording can now be transcribed.
  install_model();
  EXPECT_EQ(call("retry_transcription", {{"path", kept}})["kind"], "text");
}

// Builds one scripted reply. A location adds the header that a redirect needs; without one, no
// headers are set.
testing::ScriptedResponse answer(int status, std::string body, std::string location = "") {
  testing::ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  if (!location.empty()) response.headers = {{"Location", std::move(location)}};
  return response;
}

// Read from the catalogue at the time of the call, so it follows the entry in force then. The
// lookup is not checked: kModel must be in the catalogue.
std::string hub_path() {
  auto model = *find_transcription_model(kModel);
  return "/" + model.repo + "/resolve/" + model.revision + "/" + model.filename;
}

// Keeps the order in which the events were recorded, so back() is the latest.
std::vector<json> progress_events(shell::NullApp& app) {
  std::vector<json> found;
  for (auto& [event, payload] : app.events())
    if (event == "transcription_download_progress") found.push_back(payload);
  return found;
}

TEST_F(Dictation, DownloadChecksLengthAndDigestBeforeInstalling) {
  ScriptedHttpServer hub;
  // 10 MiB, or 10,485,760 bytes: a working model file at the front and filler behind it, large
  // enough for several progress events.
  std::string body(10 * 1024 * 1024, 'm');
  body.replace(0, kModelFile.size(), kModelFile);
  // Makes the catalogue expect exactly this body, both its length and its digest.
  pin_model(body);
  ASSERT_TRUE(settings::change_settings(
      [&](settings::AppSettings& s) { s.transcription.model_hub = hub.base_url(); }));
  // The same length with another last byte, so the length check passes and only the digest can
  // refuse it.
  std::string wrong = body;
  wrong.back() = 'x';
  // The replies are used in this order, one for each attempt: an error status, a body one byte
  // short, a wrong digest, and a redirect to the good body. The cases below must keep the same
  // order.
  hub.script(hub_path(), {answer(404, "no"), answer(200, body.substr(1)), answer(200, wrong),
                          answer(302, "", hub.base_url() + "/cdn/model")});
  hub.script("/cdn/model", {answer(200, body)});

  struct Case {
    std::string error;
  };
  for (const Case& c : {Case{"download failed with status 404 Not Found"},
                        Case{"downloaded 10485759 bytes where the catalog expects 10485760"},
                        Case{"the downloaded model does not match its published checksum"}}) {
    auto reply = call_command(*app_, "download_transcription_model", json{{"modelId", kModel}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, c.error);
    // A failed attempt ends with an event that sets the received count back to 0 and carries the
    // same error as the reply.
    EXPECT_EQ(progress_events(*app_->app).back(), json({{"modelId", kModel},
                                                        {"received", 0},
                                                        {"total", body.size()},
                                                        {"error", c.error},
                                                        {"cancelled", false}}));
    EXPECT_FALSE(fs::exists(models_ / (std::string(kModel) + ".gguf")));
  }
  // Delivers what is still pending from the failed attempts, so that the count below separates
  // their events from those of the good download.
  app_->app->pump();
  std::size_t before = progress_events(*app_->app).size();
  EXPECT_EQ(call("download_transcription_model", {{"modelId", kModel}}), json(nullptr));
  app_->app->pump(100ms);
  auto events = progress_events(*app_->app);
  std::vector<std::uint64_t> received;
  for (std::size_t i = before; i < events.size(); ++i) received.push_back(events[i]["received"]);
  // One event per 4 MiB received, then the final one.
  ASSERT_EQ(received.size(), 3u);
  // 4u << 20 is 4,194,304 bytes. A body of 10 MiB passes that step twice, near 4 and 8 MiB, and
  // the last event reports the full 10 MiB.
  EXPECT_GE(received[0], 4u << 20);
  EXPECT_GE(received[1] - received[0], 4u << 20);
  EXPECT_EQ(received[2], 10u << 20);
  auto status = call("transcription_status");
  EXPECT_EQ(status["installed"], json::array({kModel}));
  EXPECT_EQ(status["selectedModel"], kModel) << "the first model downloaded is selected";

  // Differs from the real id by one capital letter: ids are matched exactly.
  auto unknown =
      call_command(*app_, "download_transcription_model", json{{"modelId", "Whisper-small"}});
  EXPECT_EQ(unknown.text, "unknown model \"Whisper-small\"");
}

TEST_F(Dictation, CancelStopsARunningDownload) {
  ScriptedHttpServer hub;
  std::string body(6 * 1024 * 1024, 'm');
  pin_model(body);
  ASSERT_TRUE(settings::change_settings(
      [&](settings::AppSettings& s) { s.transcription.model_hub = hub.base_url(); }));
  auto slow = answer(200, body.substr(0, 1024));
  // The first 1,024 bytes arrive at once and the rest five seconds later, so the download is still
  // under way when it is cancelled after about half a second.
  slow.later = {{5s, body.substr(1024)}};
  hub.script(hub_path(), {slow});
  // A cancellation left from before does not stop the next download.
  EXPECT_EQ(call("cancel_transcription_download", {{"modelId", kModel}}), json(nullptr));
  // invoke() returns a future instead of waiting for the answer, which leaves the test free to
  // cancel meanwhile.
  auto download = app_->app->invoke("download_transcription_model", json{{"modelId", kModel}});
  app_->app->pump(500ms);
  EXPECT_EQ(call("cancel_transcription_download", {{"modelId", kModel}}), json(nullptr));
  ASSERT_TRUE(
      testing::wait_for_event(*app_->app, "transcription_download_progress", "cancelled", true));
  auto answered = download.get();
  // A cancelled download answers as a success with null; the event is what tells the page that it
  // was cancelled.
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.text, "null");
  EXPECT_EQ(progress_events(*app_->app).back()["received"], 0);
  EXPECT_FALSE(fs::exists(models_ / (std::string(kModel) + ".gguf")));
}

// Asks for the exact number of lower-case hex digits with at least one that is not zero, so a row
// of zeros does not pass for a pin.
bool lower_hex(const std::string& text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos &&
         text.find_first_not_of('0') != std::string::npos;
}

// The catalogue as it ships, not pinned by the test: what the engine runs is
// offered with a real pin, the rest is never recommended.
TEST_F(Dictation, ShippedCatalogueOffersOnlyPinnedModelsTheEngineRuns) {
  // The empty argument brings the shipped catalogue back. It has to come before the status is
  // read.
  transcription::replace_transcription_catalogue_for_testing({});
  auto status = call("transcription_status");
  std::vector<std::string> available;
  for (const auto& model : status["models"]) {
    if (!model["available"].get<bool>()) continue;
    std::string id = model["id"];
    available.push_back(id);
    EXPECT_TRUE(lower_hex(model["revision"], 40)) << id << " " << model["revision"];
    EXPECT_TRUE(lower_hex(model["sha256"], 64)) << id << " " << model["sha256"];
    EXPECT_GT(model["sizeBytes"].get<std::uint64_t>(), 0u) << id;
  }
  // Compared as a list, so the order in which the models are offered counts too.
  EXPECT_EQ(available, (std::vector<std::string>{"whisper-small", "whisper-large-v3-turbo"}));
  EXPECT_EQ(status["recommended"], "whisper-small");
  // The page says why the others are not offered.
  std::map<std::string, json> reasons;
  for (const auto& model : status["models"]) reasons[model["id"]] = model["unavailableReason"];
  EXPECT_EQ(reasons["parakeet-unified-en-0.6b"], "no engine on this system runs Parakeet models");
  EXPECT_EQ(reasons["canary-180m-flash"], "no engine on this system runs Canary models");
  // An offered model has null here, not an empty text.
  EXPECT_EQ(reasons["whisper-small"], json(nullptr));

  // A download asks the hub for the pinned file and holds it to the pinned size.
  ScriptedHttpServer hub;
  ASSERT_TRUE(settings::change_settings(
      [&](settings::AppSettings& s) { s.transcription.model_hub = hub.base_url(); }));
  const std::string pinned =
      "/ggerganov/whisper.cpp/resolve/0b364b566045a405be7225ee1e415a073e04da77/"
      "ggml-small-q8_0.bin";
  // Five bytes are enough: the refusal quotes the expected size, which shows that the catalogue's
  // figure is used without serving a whole model.
  hub.script(pinned, {answer(200, "short")});
  auto reply =
      call_command(*app_, "download_transcription_model", json{{"modelId", "whisper-small"}});
  EXPECT_EQ(reply.text, "downloaded 5 bytes where the catalog expects 264464607");
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].path, pinned);

  // One the engine cannot run is refused before the hub is asked, with no progress shown.
  app_->app->pump();
  // Taken after the pump, so late events of the failed download above are not blamed on the
  // refused one.
  const auto events_before = progress_events(*app_->app).size();
  auto refused = call_command(*app_, "download_transcription_model",
                              json{{"modelId", "parakeet-unified-en-0.6b"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "no engine on this system runs Parakeet models");
  app_->app->pump();
  // Still the one request from before: the refusal came without asking the hub.
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(progress_events(*app_->app).size(), events_before);
}

// Plain http goes to this machine only, judged by the host the address
// names, not by how its text begins.
TEST_F(Dictation, TheHubTakesPlainHttpOnlyFromThisMachine) {
  ScriptedHttpServer hub;
  // The port follows the last colon of the base address.
  const std::string port = hub.base_url().substr(hub.base_url().rfind(':') + 1);
  struct Case {
    std::string hub;
    bool asked;
  };
  for (const Case& c :
       {Case{"http://localhost.example.com", false},
        Case{"http://127.0.0.1.example.com:" + port, false},
        Case{"http://localhost@example.com", false}, Case{"http://[::1]example.com", false},
        // Begins as this machine does and reaches it, but names a user.
        Case{"http://localhost@127.0.0.1:" + port, false}, Case{"ftp://127.0.0.1:" + port, false},
        Case{"http://127.0.0.1:" + port + "/", true}, Case{"http://LOCALHOST:" + port, true}}) {
    hub.script(hub_path(), {answer(404, "no")});
    // Every case ends in an error, so the text alone is not enough. For an address that does lead
    // to this port, such as the one naming a user, the count shows whether a request was sent.
    const auto asked_before = hub.requests().size();
    ASSERT_TRUE(settings::change_settings(
        [&](settings::AppSettings& s) { s.transcription.model_hub = c.hub; }));
    auto reply = call_command(*app_, "download_transcription_model", json{{"modelId", kModel}});
    EXPECT_FALSE(reply.ok) << c.hub;
    EXPECT_EQ(reply.text, c.asked ? "download failed with status 404 Not Found"
                                  : "could not reach Hugging Face")
        << c.hub;
    EXPECT_EQ(hub.requests().size(), asked_before + (c.asked ? 1 : 0)) << c.hub;
  }
}

}  // namespace
}  // namespace quorvel::transcription
