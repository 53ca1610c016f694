// Muting the system's sound output while the user dictates, and putting it
// back afterwards. On Linux the output is the default PulseAudio/PipeWire
// sink, read and set with `pactl`. The state the output had before the mute
// is remembered in memory only, so a stop, a cancel or the exit restores it.
// Every failure is silent: a failed read or mute remembers nothing, a failed
// restore keeps the state for the next attempt.
//
// Threads: both steps may run on any thread; one mutex, held for a whole
// step (the `pactl` runs included), keeps a mute and a restore apart.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace quorvel::transcription {

// The output's mute switch.
class OutputMuteSwitch {
 public:
  virtual ~OutputMuteSwitch() = default;
  virtual Result<bool> muted() = 0;
  virtual Result<void> set_muted(bool muted) = 0;
};

// `pactl` on the default sink.
std::shared_ptr<OutputMuteSwitch> pactl_mute_switch();

class OutputMute {
 public:
  explicit OutputMute(std::shared_ptr<OutputMuteSwitch> control);
  void mute_for_recording();
  void restore();
  // The state that a restore would put back.
  std::optional<bool> remembered() const;

 private:
  std::shared_ptr<OutputMuteSwitch> switch_;
  mutable std::mutex mutex_;
  std::optional<bool> saved_;
};

// The process's one output mute, on `pactl`.
OutputMute& application_output_mute();

}  // namespace quorvel::transcription
