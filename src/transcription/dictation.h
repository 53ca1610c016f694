// One dictation as the interface drives it: start a recording, meter it,
// stop it for a transcript (or cancel it), retry a saved recording, and warm
// the selected model ahead of need. `TranscriptionState` is the managed
// state behind the six dictation commands: the engine host and the one
// recording slot.
//
// The slot's lock is held only to put in, take out or meter a recording,
// never across the engine, the disk or the output mute; overlapping
// transcriptions wait for one another inside the engine.
//
// Threads: every member may be called from any worker thread and may block.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "platform/shell/shell.h"
#include "transcription/audio_input.h"
#include "transcription/capture.h"
#include "transcription/engine_host.h"
#include "transcription/output_mute.h"
#include "transcription/recordings.h"

namespace quorvel::transcription {

inline constexpr std::size_t kShortestTranscribedRecording = 4000;

// What stop and retry answer.
struct TranscriptionOutcome {
  enum class Kind { kText, kEmpty, kNoAudio, kFailed, kNeedsModel };
  Kind kind = Kind::kEmpty;
  std::string text;                                 // kText
  std::string message;                              // kFailed
  std::optional<std::filesystem::path> audio_path;  // kFailed, kNeedsModel
};
command::Json to_json(const TranscriptionOutcome& outcome);

// What the dictation needs of the machine and the runtime.
struct DictationServices {
  std::shared_ptr<AudioInput> input;
  OutputMute* output_mute = nullptr;
  RecordingTrash trash;
  JobSpawner spawn;   // detached work: warm-ups, device discovery
  DelayedTask after;  // the engine's idle unload
  EngineBackend backend = {};
};

class TranscriptionState {
 public:
  explicit TranscriptionState(DictationServices services);
  ~TranscriptionState();

  // Null when recording, else {"kind":"needsModel"} or {"kind":"needsPermission"}.
  Result<command::Json> start();
  float level();
  Result<TranscriptionOutcome> stop();
  void cancel();
  Result<TranscriptionOutcome> retry(const std::string& path);
  // Starts the warm-up of the selected model without waiting for it.
  void start_warmup();
  // Loads the selected model (logged, never reported, when it fails).
  void warm(std::uint64_t generation);

  const DictationEngine& engine() const { return engine_; }
  const DictationServices& services() const { return services_; }

 private:
  struct ActiveRecording {
    MicrophoneCapture capture;
    std::unique_ptr<DictationEngine::Hold> hold;
  };
  TranscriptionOutcome transcribe(std::span<const float> samples,
                                  std::optional<std::filesystem::path> audio_path);
  void restore_after_dictation();

  DictationServices services_;
  DictationEngine engine_;
  std::mutex recording_mutex_;
  std::optional<ActiveRecording> recording_;
};

// The managed state with the application's services: PortAudio (or the test
// WAV microphone), `pactl`, the desktop Trash and the app's runtime. Also
// remembered as the process's dictation state for the settings' model
// commands.
std::shared_ptr<TranscriptionState> new_transcription_state(shell::App& app);
std::shared_ptr<TranscriptionState> application_transcription_state();

}  // namespace quorvel::transcription

namespace quorvel::shell {
template <>
struct StateName<transcription::TranscriptionState> {
  static constexpr std::string_view value = "qib_lib::transcription::TranscriptionState";
};
}  // namespace quorvel::shell
