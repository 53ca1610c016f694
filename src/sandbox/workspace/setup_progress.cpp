/*
 * Keeps a session's setup phases moving forward only. `new_setup_progress` makes a reporter
 * holding the clock and an empty list of phases; `advance_setup_phase` compares a new phase with
 * that list, then logs, records and emits it.
 */
#include "sandbox/workspace/setup_progress.h"

#include <algorithm>
#include <string>

namespace quorvel::sandbox {

std::string_view setup_phase_text(SetupPhase phase) {
  switch (phase) {
    case SetupPhase::kSnapshotting:
      return "snapshotting";
    case SetupPhase::kBaseline:
      return "baseline";
    case SetupPhase::kPushing:
      return "pushing";
    case SetupPhase::kStaging:
      return "staging";
    case SetupPhase::kStarting:
      return "starting";
    case SetupPhase::kReady:
      return "ready";
  }
  return {};
}

SetupReporter new_setup_progress(shell::App& app, std::string_view session_id,
                                 std::shared_ptr<Clock> clock) {
  if (!clock) clock = SystemClock::instance();
  const auto now = clock->monotonic_now();
  // `now` is read beforehand because `clock` is moved from here; both start times share that one
  // reading.
  SetupReporter reporter{&app, std::move(clock), now, {}};
  reporter.progress.session_id = std::string(session_id);
  reporter.progress.phase_started = now;
  return reporter;
}

void advance_setup_phase(SetupReporter& reporter, SetupPhase phase) {
  const auto& reached = reporter.progress.phases;
  // Compares enumerator values, so their declared order is the order of setup: once a phase is
  // recorded, a smaller or equal one is ignored.
  if (std::ranges::any_of(reached, [phase](SetupPhase done) { return done >= phase; })) return;
  // Has to run before `push_back`, while the list still ends with the phase being timed.
  log_setup_phase(reporter.progress, *reporter.clock);
  reporter.progress.phases.push_back(phase);
  (void)reporter.app->emit(
      kSessionSetupEvent,
      shell::Json{{"sessionId", reporter.progress.session_id}, {"phase", setup_phase_text(phase)}});
}

}  // namespace quorvel::sandbox
