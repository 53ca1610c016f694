/*
 * Runs a dictation from microphone to text. start opens a capture and stores it with a hold on the
 * engine; stop takes it back, converts and saves the samples, then transcribes them; cancel drops
 * it; retry enters at the transcription with a saved file. The current recording is guarded by
 * recording_mutex_ and is swapped out under the lock, with the slow work done outside. A separate
 * weak registration lets code without the app find the state.
 */
#include "transcription/dictation.h"

#include <cmath>

#include "base/log.h"
#include "base/text.h"
#include "platform/desktop/trash.h"
#include "settings/app_settings.h"
#include "transcription/catalogue.h"
#include "transcription/log_targets.h"

namespace quorvel::transcription {
namespace {

using command::Json;

// Linux file names may hold almost any bytes, while JSON text must be valid UTF-8.
Json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? Json(text::to_valid_utf8(path->string())) : Json(nullptr);
}

// Linux has no per-application microphone permission: a device that opens
// may be recorded.
bool microphone_authorised() { return true; }

std::mutex registered_mutex;
// Weak, so that the registration does not keep the state alive. Use it with registered_mutex held.
std::weak_ptr<TranscriptionState>& registered_state() {
  static std::weak_ptr<TranscriptionState> state;
  return state;
}

// A warm-up is optional work: without a usable model it ends quietly, and a failed load is logged,
// not returned.
void warm_engine(const DictationEngine& engine, std::uint64_t generation) {
  auto model = selected_transcription_model();
  if (!model) return;
  auto path = ensure_models_dir(*model);
  if (!path) return;
  if (auto loaded = engine.ensure_loaded(model->id, *path, generation); !loaded)
    log::warn(kEngineLogTarget, "could not warm the transcription model: {}",
              loaded.error().chain());
}

}  // namespace

Json to_json(const TranscriptionOutcome& outcome) {
  using Kind = TranscriptionOutcome::Kind;
  switch (outcome.kind) {
    case Kind::kText:
      return Json{{"kind", "text"}, {"value", outcome.text}};
    case Kind::kEmpty:
      return Json{{"kind", "empty"}};
    case Kind::kNoAudio:
      return Json{{"kind", "noAudio"}};
    case Kind::kFailed: {
      Json value = Json::object();
      value["message"] = outcome.message;
      value["audioPath"] = path_or_null(outcome.audio_path);
      return Json{{"kind", "failed"}, {"value", value}};
    }
    case Kind::kNeedsModel:
      return Json{{"kind", "needsModel"},
                  {"value", {{"audioPath", path_or_null(outcome.audio_path)}}}};
  }
  return Json{{"kind", "empty"}};
}

// The engine is built from services_, so services_ has to be declared before engine_ in the class;
// the parameter has been moved from by then.
TranscriptionState::TranscriptionState(DictationServices services)
    : services_(std::move(services)), engine_(services_.after, services_.backend) {}

TranscriptionState::~TranscriptionState() = default;

Result<Json> TranscriptionState::start() {
  if (!selected_transcription_model()) return Json{{"kind", "needsModel"}};
  if (!microphone_authorised()) return Json{{"kind", "needsPermission"}};
  auto chosen = settings::read_app_settings().transcription;
  auto capture = open_microphone_capture(*services_.input, chosen.device);
  // The capture's own sentence, without its causes.
  if (!capture) return fail(capture.error().text());
  // The hold is taken once the capture is open, so a failed open leaves none behind.
  ActiveRecording fresh{std::move(*capture), engine_.hold()};
  std::optional<ActiveRecording> replaced;
  {
    std::lock_guard lock(recording_mutex_);
    // A recording still running is replaced. It is destroyed after the lock is released, because
    // closing a device may block and level() waits on the same mutex.
    replaced = std::exchange(recording_, std::move(fresh));
  }
  replaced.reset();
  if (chosen.mute_while_recording && services_.output_mute)
    services_.output_mute->mute_for_recording();
  start_warmup();
  return Json(nullptr);
}

float TranscriptionState::level() {
  std::lock_guard lock(recording_mutex_);
  return recording_ ? recording_->capture.take_level() : 0.0f;
}

Result<TranscriptionOutcome> TranscriptionState::stop() {
  std::optional<ActiveRecording> taken;
  {
    std::lock_guard lock(recording_mutex_);
    taken = std::exchange(recording_, std::nullopt);
  }
  // A stop with no recording, such as a second one in a row, still restores the output.
  if (!taken) {
    restore_after_dictation();
    return TranscriptionOutcome{};
  }
  // Moves out the capture alone; the engine hold stays in taken until the transcription is over.
  auto audio = capture_to_engine_audio(std::move(taken->capture));
  // The stream is closed by now, so the output can be restored before the slow transcription.
  restore_after_dictation();
  if (!audio) return fail(audio.error());
  if (std::holds_alternative<NoAudio>(*audio))
    return TranscriptionOutcome{TranscriptionOutcome::Kind::kNoAudio, {}, {}, std::nullopt};
  auto& samples = std::get<std::vector<float>>(*audio);
  // Saved first, so that a failed transcription leaves a file to retry. Without a path the
  // dictation still goes on.
  auto path = save_recording(samples);
  if (path) clean_up_recordings(services_.trash);
  auto outcome = transcribe(samples, path);
  taken.reset();
  return outcome;
}

void TranscriptionState::cancel() {
  std::optional<ActiveRecording> taken;
  {
    std::lock_guard lock(recording_mutex_);
    taken = std::exchange(recording_, std::nullopt);
  }
  taken.reset();
  restore_after_dictation();
}

Result<TranscriptionOutcome> TranscriptionState::retry(const std::string& path) {
  auto samples = QV_TRY(read_saved_recording(path));
  return transcribe(samples, std::filesystem::path(path));
}

void TranscriptionState::start_warmup() {
  if (!services_.spawn) return;
  // Read here and not in the job, so the job carries the generation from the time of the request.
  std::uint64_t generation = engine_.generation();
  // The task holds the engine, not this state, so it may outlive the app's.
  services_.spawn([engine = engine_, generation] { warm_engine(engine, generation); });
}

void TranscriptionState::warm(std::uint64_t generation) { warm_engine(engine_, generation); }

TranscriptionOutcome TranscriptionState::transcribe(
    std::span<const float> samples, std::optional<std::filesystem::path> audio_path) {
  using Kind = TranscriptionOutcome::Kind;
  auto model = selected_transcription_model();
  if (!model) return {Kind::kNeedsModel, {}, {}, std::move(audio_path)};
  // Starts as a successful empty text: a recording below the shortest length skips the engine and
  // ends as kEmpty.
  Result<std::string> text = std::string();
  if (auto file = ensure_models_dir(*model); !file) {
    text = fail(file.error());
  } else if (samples.size() >= kShortestTranscribedRecording) {
    text = engine_.transcribe(model->id, *file, samples);
  }
  if (!text) return {Kind::kFailed, {}, text.error().chain(), std::move(audio_path)};
  // Reached on success, empty text included. The failure and needs-model results return earlier
  // with the path, so that the file can be retried.
  if (audio_path) trash_recording(*audio_path, services_.trash);
  std::string trimmed(text::trim(*text));
  if (trimmed.empty()) return {Kind::kEmpty, {}, {}, std::nullopt};
  return {Kind::kText, std::move(trimmed), {}, std::nullopt};
}

void TranscriptionState::restore_after_dictation() {
  if (services_.output_mute) services_.output_mute->restore();
}

std::shared_ptr<TranscriptionState> new_transcription_state(shell::App& app) {
  DictationServices services;
  services.input = application_audio_input();
  services.output_mute = &application_output_mute();
  services.trash = [](const std::filesystem::path& path) { return desktop::move_to_trash(path); };
  runtime::Runtime* runtime = &app.runtime();
  services.spawn = [runtime](std::function<void()> job) { runtime->spawn(std::move(job)); };
  services.after = [runtime](std::chrono::nanoseconds delay, std::function<void()> task) {
    return std::static_pointer_cast<void>(
        std::make_shared<runtime::Timer>(runtime->after(delay, std::move(task))));
  };
  auto state = std::make_shared<TranscriptionState>(std::move(services));
  std::lock_guard lock(registered_mutex);
  registered_state() = state;
  return state;
}

// Null before a state is registered and after its last owner has released it.
std::shared_ptr<TranscriptionState> application_transcription_state() {
  std::lock_guard lock(registered_mutex);
  return registered_state().lock();
}

}  // namespace quorvel::transcription
