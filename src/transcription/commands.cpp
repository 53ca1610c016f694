/*
 * Binds the interface's command names to the dictation state, the downloads and the status reply.
 * Each entry pairs a name and an error style with a handler and the descriptions of its arguments,
 * in the order of the handler's parameters. The handlers are thin: they forward the call and shape
 * the result. The settings' commands reach the same state through SettingsEngine, which looks it
 * up at the time of the call.
 */
#include "transcription/commands.h"

#include <cmath>

#include "transcription/catalogue.h"
#include "transcription/dictation.h"
#include "transcription/downloads.h"

namespace quorvel::transcription {
namespace {

namespace arg = command::arg;
using command::Json;
using State = std::shared_ptr<TranscriptionState>;

constexpr auto kState = arg::state<TranscriptionState>("state");
constexpr command::CommandStyle kTask{command::CommandKind::kAsynchronous};
// Failures that carry the system's reason show it after the sentence.
constexpr command::CommandStyle kTaskWithCauses{command::CommandKind::kAsynchronous,
                                                command::ErrorText::kWithCauses};

// Holds no state pointer: unload and warm-up ask for the current state and do nothing when there
// is none, while the catalogue lookups work without it.
class SettingsEngine final : public settings::DictationEngine {
 public:
  bool knows_model(std::string_view id) const override {
    return find_transcription_model(id).has_value();
  }
  void unload_model() override {
    if (auto state = application_transcription_state()) state->engine().unload();
  }
  // Success means that the id is known and the folder could be made; the file may still be absent.
  Result<std::filesystem::path> model_file_path(std::string_view id) override {
    auto model = find_transcription_model(id);
    if (!model) return fail(settings::unknown_model_text(id));
    return ensure_models_dir(*model);
  }
  void start_warmup() override {
    if (auto state = application_transcription_state()) state->start_warmup();
  }
};

void add_recording_commands(std::vector<command::Command>& commands) {
  commands.push_back(command::make_command(
      "start_transcription", kTask, [](State state) { return state->start(); }, kState));
  commands.push_back(command::make_command(
      "transcription_level", kTask,
      [](State state) {
        // JSON has no infinity or NaN. deliver_block skips NaN but lets an infinite sample
        // through, so such a level goes out as null.
        float level = state->level();
        return std::isfinite(level) ? Json(level) : Json(nullptr);
      },
      kState));
  commands.push_back(command::make_command(
      "stop_transcription", kTask, [](State state) { return state->stop(); }, kState));
  commands.push_back(command::make_command(
      "cancel_transcription", kTask,
      [](State state) -> Result<void> {
        state->cancel();
        return ok();
      },
      kState));
  commands.push_back(command::make_command(
      "retry_transcription", kTaskWithCauses,
      [](State state, const std::string& path) { return state->retry(path); }, kState,
      arg::text("path")));
  commands.push_back(command::make_command(
      "warm_transcription", kTask,
      [](State state) -> Result<void> {
        state->start_warmup();
        return ok();
      },
      kState));
}

}  // namespace

void add_transcription_commands(std::vector<command::Command>& commands) {
  add_recording_commands(commands);
  commands.push_back(command::make_command(
      "transcription_status", kTask,
      [](shell::App* app) {
        runtime::Runtime* runtime = &app->runtime();
        // The state is optional here, unlike in the recording commands, so status also answers
        // without one. When there is one, the device list comes from the same input that records.
        auto state = app->try_state<TranscriptionState>();
        auto input = state ? state->services().input : application_audio_input();
        return transcription_status(
            input, [runtime](std::function<void()> job) { runtime->spawn(std::move(job)); });
      },
      arg::app()));
  commands.push_back(command::make_command(
      "download_transcription_model", kTask,
      [](State state, const std::string& model_id, shell::App* app) {
        auto emit = [app](const DownloadProgress& progress) {
          (void)app->emit(kDownloadProgressEvent, to_json(progress));
        };
        // The callback holds its own share of the state, so the state is alive whenever the
        // download calls it.
        return download_transcription_model(model_id, emit, [state] { state->start_warmup(); });
      },
      kState, arg::text("modelId"), arg::app()));
  // Takes the model id alone, so a download can be cancelled without a dictation state.
  commands.push_back(command::make_command(
      "cancel_transcription_download", kTask,
      [](const std::string& model_id) -> Result<void> {
        cancel_transcription_download(model_id);
        return ok();
      },
      arg::text("modelId")));
}

// The engine has no fields, so one instance serves all callers.
std::shared_ptr<settings::DictationEngine> settings_dictation_engine() {
  static const auto engine = std::make_shared<SettingsEngine>();
  return engine;
}

}  // namespace quorvel::transcription
