/*
 * Stops agents that have been idle long enough and tells others whether a session is at work. A
 * pass walks the live sessions, sorts each by its turn, queue and dialogs, and runs a quiet clock
 * per session; only a clock that has run its full time leads to a stop. mutex_ guards the hooks
 * and clocks and is released before the manager or a hook is called.
 */
#include "session/idle_watch.h"

#include <fmt/format.h>

#include "base/log.h"
#include "harness/desk.h"
#include "session/log_targets.h"

namespace quorvel::session {
namespace {

namespace payload = events::payload;
// Whole minutes, rounded down, for messages only; the comparisons use the full durations.
constexpr auto kQuietMinutes = std::chrono::duration_cast<std::chrono::minutes>(kQuietTime).count();
constexpr auto kSilenceMinutes =
    std::chrono::duration_cast<std::chrono::minutes>(kModelSilence).count();

// An agent whose child runs here; a cloud task's agent is the sandbox's.
bool is_local(const LiveSession& live) { return !live.harness.is_pi_sandbox(); }

}  // namespace

RuntimeActivity runtime_activity(const LiveSession& live, bool dialogs_waiting, SteadyTime now) {
  const bool exited = !live.agent || live.agent->exited().has_value();
  return classify_activity({live.turn, live.queued, dialogs_waiting, exited, live.contended}, now);
}

// The order decides: an exited agent is gone whatever its turn says, and a contended one is busy.
// With the turn closed and nothing inside, a queued prompt or waiting dialog still means busy.
RuntimeActivity classify_activity(const ActivitySigns& signs, SteadyTime now) {
  if (signs.exited) return RuntimeActivity::kGone;
  if (signs.contended) return RuntimeActivity::kBusy;
  const TurnState& turn = signs.turn;
  const bool nothing_inside =
      turn.busy_subagents.empty() && turn.running_jobs.empty() && turn.tools_running == 0;
  const bool nothing_waiting = signs.queued == 0 && !signs.dialogs_waiting;
  if (!turn.turn_open && nothing_inside)
    return nothing_waiting ? RuntimeActivity::kQuiet : RuntimeActivity::kBusy;
  // An open turn is silent only if something was heard before. An event later than `now` keeps it
  // busy.
  if (turn.turn_open && nothing_inside && nothing_waiting && turn.last_heard &&
      now >= *turn.last_heard && now - *turn.last_heard >= kModelSilence)
    return RuntimeActivity::kSilentTurn;
  return RuntimeActivity::kBusy;
}

// Folds in a made-up completion, then clears turn_open itself, so the turn is closed whatever the
// fold does.
void close_silent_turn(TurnState& turn) {
  if (!turn.turn_open) return;
  payload::TurnCompleted done;
  done.status = events::TurnStatus::Error;
  done.stop_reason = "lost";
  done.final_text = fmt::format(fmt::runtime(kSilentTurnText), kSilenceMinutes);
  fold_turn_event(turn, done);
  turn.turn_open = false;
}

IdleWatch::IdleWatch(IdleWatchHooks hooks) : hooks_(std::move(hooks)) {}

void IdleWatch::set_hooks(IdleWatchHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

// Returns a copy, so callers run the hooks without holding mutex_.
IdleWatchHooks IdleWatch::hooks() {
  std::lock_guard lock(mutex_);
  return hooks_;
}

bool IdleWatch::workflow_uses(std::string_view session_id) {
  auto ask = hooks().session_has_active_run;
  if (!ask) return false;
  auto used = ask(session_id);
  // A failed answer counts as in use, so doubt keeps the agent running.
  return !used || *used;
}

bool IdleWatch::dialogs_waiting(std::string_view session_id) {
  if (auto ask = hooks().dialogs_waiting) return ask(session_id);
  auto desk = harness::lookup_desk(session_id);
  return desk && desk->pending_count() > 0;
}

void IdleWatch::forget_quiet_clock(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto found = quiet_clocks_.find(session_id); found != quiet_clocks_.end())
    quiet_clocks_.erase(found);
}

std::size_t IdleWatch::quiet_clock_count() {
  std::lock_guard lock(mutex_);
  return quiet_clocks_.size();
}

Result<bool> IdleWatch::check_session_idle(SessionManager& manager, SteadyTime now,
                                           std::chrono::seconds quiet,
                                           std::string_view session_id) {
  auto lock_handle = manager.session_lock_handle(session_id);
  // Does not wait: a session whose lock is held is being worked on, so its clock is dropped.
  std::unique_lock session(*lock_handle, std::try_to_lock);
  auto leave = [&] {
    forget_quiet_clock(session_id);
    return false;
  };
  if (!session.owns_lock() || workflow_uses(session_id)) return leave();
  auto live = manager.live_session(session_id, true);
  if (!live) return leave();
  const bool dialogs = dialogs_waiting(session_id);
  const RuntimeActivity seen = runtime_activity(*live, dialogs, now);
  if (seen == RuntimeActivity::kBusy || seen == RuntimeActivity::kGone) return leave();
  {
    std::lock_guard lock(mutex_);
    // With quiet at 600 s and a clock started at 0, a pass at 540 returns false and one at 600
    // goes on. If an event at 100 is noticed at 120, the clock moves to 120 and the stop waits
    // until 720. A silent turn waits this long on top of kModelSilence.
    auto [clock, made] = quiet_clocks_.try_emplace(std::string(session_id), now);
    // Heard since the clock started: quiet only from now on.
    if (!made && live->turn.last_heard && *live->turn.last_heard > clock->second)
      clock->second = now;
    if (now < clock->second + quiet) return false;
  }
  auto stop = manager.take_live_session(
      session_id,
      [&](TurnState& turn, std::size_t queued) -> Result<void> {
        LiveSession held = *live;
        held.turn = turn;
        held.queued = queued;
        // Judged again on the turn and queue at the moment of taking. Any other class than before
        // refuses the stop.
        if (runtime_activity(held, dialogs, now) != seen) return fail("the session is busy again");
        if (seen == RuntimeActivity::kSilentTurn) close_silent_turn(turn);
        return ok();
      },
      true);
  if (!stop || !*stop) return leave();
  forget_quiet_clock(session_id);
  if (seen == RuntimeActivity::kSilentTurn) {
    log::warn(kIdleLogTarget,
              "session {}: its model call went silent for {} minutes with nothing running; "
              "treating the turn as over",
              session_id, kSilenceMinutes);
  }
  // Only a failing stop is reported as an error; a refused take merely returns false.
  QV_TRY_VOID((**stop)());
  return true;
}

std::vector<std::string> IdleWatch::run_pass(SessionManager& manager, SteadyTime now,
                                             std::chrono::seconds quiet) {
  std::vector<std::string> stopped;
  for (const auto& session_id : manager.live_session_ids()) {
    auto live = manager.live_session(session_id, true);
    if (!live || !is_local(*live)) continue;
    auto checked = check_session_idle(manager, now, quiet, session_id);
    // One session's failure does not end the pass.
    if (!checked) {
      log::warn(kIdleLogTarget, "session {}: idle stop needs recovery: {}", session_id,
                checked.error().text());
    } else if (*checked) {
      log::info(kIdleLogTarget,
                "session {}: stopped its pi after {} quiet minutes; the next prompt restarts it",
                session_id, kQuietMinutes);
      stopped.push_back(session_id);
    }
  }
  return stopped;
}

bool IdleWatch::session_is_active(SessionManager& manager, std::string_view session_id,
                                  SteadyTime now) {
  {
    // The lock is only probed and is released before the checks below. A silent turn does not
    // count as active.
    auto lock_handle = manager.session_lock_handle(session_id);
    std::unique_lock session(*lock_handle, std::try_to_lock);
    if (!session.owns_lock()) return true;
  }
  if (workflow_uses(session_id)) return true;
  auto live = manager.live_session(session_id, true);
  return live &&
         runtime_activity(*live, dialogs_waiting(session_id), now) == RuntimeActivity::kBusy;
}

IdleWatch& application_idle_watch() {
  // Built on first use, and without hooks until set_hooks is called.
  static IdleWatch watch;
  return watch;
}

}  // namespace quorvel::session
