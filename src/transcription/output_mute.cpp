#include "transcription/output_mute.h"

#include <chrono>

#include "base/text.h"
#include "platform/process/run.h"

namespace quorvel::transcription {
namespace {

constexpr std::chrono::seconds kPactlTimeLimit{5};

Result<std::string> run_pactl(std::vector<std::string> args) {
  process::Command command("pactl");
  // pactl translates "Mute: yes"; its answer is read in the C locale.
  command.args(args).env("LC_ALL", "C");
  auto output = process::run(std::move(command), {.time_limit = kPactlTimeLimit});
  if (!output) return fail(Error::with_cause("could not run pactl", output.error()));
  if (!output->success())
    return fail("pactl failed: " +
                std::string(text::trim(text::to_valid_utf8(output->standard_error))));
  return std::string(text::trim(text::to_valid_utf8(output->standard_output)));
}

class PactlMuteSwitch final : public OutputMuteSwitch {
 public:
  // "Mute: yes" or "Mute: no"; anything else is not a state to remember.
  Result<bool> muted() override {
    auto printed = QV_TRY(run_pactl({"get-sink-mute", "@DEFAULT_SINK@"}));
    if (printed == "Mute: yes") return true;
    if (printed == "Mute: no") return false;
    return fail("pactl printed an unknown mute state");
  }
  Result<void> set_muted(bool muted) override {
    QV_TRY(run_pactl({"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}));
    return ok();
  }
};

}  // namespace

std::shared_ptr<OutputMuteSwitch> pactl_mute_switch() {
  return std::make_shared<PactlMuteSwitch>();
}

OutputMute::OutputMute(std::shared_ptr<OutputMuteSwitch> control) : switch_(std::move(control)) {}

void OutputMute::mute_for_recording() {
  std::lock_guard lock(mutex_);
  // A dictation that was not restored yet keeps the state from before it.
  if (saved_) return;
  auto before = switch_->muted();
  if (!before) return;
  if (switch_->set_muted(true)) saved_ = *before;
}

void OutputMute::restore() {
  std::lock_guard lock(mutex_);
  if (!saved_) return;
  if (switch_->set_muted(*saved_)) saved_.reset();
}

std::optional<bool> OutputMute::remembered() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

OutputMute& application_output_mute() {
  static OutputMute mute(pactl_mute_switch());
  return mute;
}

}  // namespace quorvel::transcription
