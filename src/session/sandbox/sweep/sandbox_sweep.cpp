/*
 * Keeps sandboxes in step with the retention limits, one round at a time. A round copies the ids
 * of the sandboxed sessions from the index and lets up to four threads draw from that list; a
 * session whose lock is free goes through `sweep_sandbox`, an ordered chain of steps that stops at
 * the first one to settle the case. The lifecycle record and the process-wide sets of retired
 * sessions and unknown tasks carry what was learned from one round to the next.
 */
#include "session/sandbox/sweep/sandbox_sweep.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "sandbox/management/run_state.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/state_record.h"
#include "session/session_manager.h"
#include "settings/app_settings.h"
#include "store/session_events.h"
#include "store/session_index.h"

namespace quorvel::sandbox {
namespace {

constexpr std::string_view kSweepLogTarget = "qib_lib";
constexpr std::uint64_t kMinuteMs = 60'000;
constexpr std::uint64_t kDayMs = 86'400'000;

// Clamped at 0, because activity may be recorded after `now` was read and an unsigned difference
// would wrap to a huge age that passes any limit. With now 1,000 and since 1,500 the answer is 0.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

// A live agent as step 2 sees it.
struct LiveAgent {
  bool present = false;
  bool working = false;
};

LiveAgent live_agent(session::SessionManager& manager, std::string_view session_id) {
  auto live = manager.live_session(session_id, /*try_locks=*/true);
  if (!live) return {};
  // A turn whose state is busy being changed counts as work.
  return {true, live->contended || live->turn.turn_open || live->queued > 0};
}

}  // namespace

// The values are matched by position and share one type in `SweepLimits`, so their order must
// follow the declaration; a swap would still compile.
SweepLimits sweep_limits(const settings::SandboxSettings& settings) {
  return {settings.idle_stop_minutes, settings.stopped_retention_days,
          settings.finished_retention_days};
}

// A 0 must not reach `std::min`, where it would win and turn the other limit off. With stopped 30
// and finished 7, a finished sandbox gets 7 days and an unfinished one 30; with stopped 0 and
// finished 7 they get 7 and 0.
std::uint32_t retention_days(bool finished, const SweepLimits& limits) {
  if (!finished || limits.finished_retention_days == 0) return limits.stopped_retention_days;
  if (limits.stopped_retention_days == 0) return limits.finished_retention_days;
  return std::min(limits.stopped_retention_days, limits.finished_retention_days);
}

// A first answer or one under another key starts the wait afresh, while the same key keeps its
// `since`. With since at 1,000,000, an answer at 1,599,999 confirms nothing and one at 1,600,000
// does.
void note_unknown_key(Record& record, std::string_view key, std::uint64_t now) {
  if (!record.unknown_to || record.unknown_to->key != key) {
    record.unknown_to = Unknown{std::string(key), now, false};
    return;
  }
  if (elapsed(now, record.unknown_to->since) >= kUnknownConfirmMs)
    record.unknown_to->confirmed = true;
}

void SweepRetiredSessions::mark(std::string_view session_id) {
  auto sessions = sessions_.lock();
  sessions->emplace(session_id);
}

bool SweepRetiredSessions::contains(std::string_view session_id) {
  auto sessions = sessions_.lock();
  return sessions->contains(session_id);
}

SweepRetiredSessions& sweep_retired_sessions() {
  static SweepRetiredSessions sessions;
  return sessions;
}

bool mark_unknown_cloud_task(std::string_view session_id, const Error& error) {
  bool unknown = false;
  // The whole cause chain is searched, since callers may have wrapped the service's answer in
  // errors of their own; the text must match exactly, not merely contain the words.
  for (const Error* at = &error; at != nullptr && !unknown; at = at->cause())
    unknown = at->text() == kNoSuchTask;
  if (!unknown) return false;
  auto& tasks = unknown_cloud_tasks();
  if (!tasks.contains(session_id)) {
    tasks.mark(session_id);
    log::info(kSessionSandboxLogTarget,
              "sandbox {}: zuf has no such task; the sweep stops asking about it (conversation and "
              "files kept)",
              session_id);
  }
  return true;
}

void record_unknown_task(std::string_view session_id, SandboxCloudServices& cloud,
                         const Clock& clock) {
  auto key = cloud.sandbox_cloud_project_key(session_id);
  if (!key) return;
  const std::uint64_t now = lifecycle_now(clock);
  auto noted = modify_sandbox_lifecycle(
      session_id, [&](Record& record) { note_unknown_key(record, *key, now); }, clock);
  if (!noted) {
    log::warn(kSessionSandboxLogTarget, "sandbox {}: zuf's \"No such task\" was not recorded: {}",
              session_id, noted.error().text());
  }
}

bool session_turn_open(std::string_view session_id) {
  auto events = store::read_session_log_events(session_id);
  if (!events) return false;
  bool open = false;
  for (const auto& event : *events) {
    // Events of nested agents are skipped, so that the end of a nested turn does not close the
    // session's own. Of the remaining markers the last one wins: started, completed, started
    // leaves the turn open.
    if (!event.is_top_level()) continue;
    if (std::holds_alternative<events::payload::TurnStarted>(event.payload)) open = true;
    if (std::holds_alternative<events::payload::TurnCompleted>(event.payload)) open = false;
  }
  return open;
}

Result<void> sweep_sandbox(const SweepServices& services, std::string_view session_id,
                           const SweepLimits& limits) {
  const Clock& clock = *services.retire.clock;
  SandboxCloudServices& cloud = *services.retire.cloud;
  auto touch = [&] { return update_sandbox_lifecycle(session_id, clock); };

  // 1. A retirement left unfinished.
  if (QV_TRY(sandbox_is_retiring_or_retired(session_id))) {
    {
      // `ops` is declared before `held` so that the mutex outlives its guard. A failed retirement
      // returns from here, before the session is marked, and so is tried again in a later round.
      auto ops = lock_sandbox_ops(session_id);
      std::lock_guard held(*ops);
      QV_TRY_VOID(retire_sandbox(session_id, services.retire));
    }
    sweep_retired_sessions().mark(session_id);
    return ok();
  }

  // 2. The agent at work.
  const LiveAgent agent = live_agent(*services.manager, session_id);
  if (agent.present) clear_unknown_task_mark(session_id);
  if (agent.working) return touch();

  // 3. A window showing it.
  if (is_sandbox_open(session_id, clock)) return touch();

  // 4. A sandboxed workflow run; a question that cannot be answered counts as one.
  {
    bool live_run = false;
    if (services.live_sandbox_run) {
      auto answer = services.live_sandbox_run(session_id);
      live_run = !answer || *answer;
    }
    if (live_run) return touch();
  }

  // 5. Is it running?
  SandboxRunState state = SandboxRunState::NoState;
  if (agent.present) {
    state = QV_TRY(sandbox_run_state(session_id, cloud));
  } else {
    // The mark stands until a live agent clears it in step 2; until then the service is not asked
    // and neither limit is applied.
    if (unknown_cloud_tasks().contains(session_id)) return ok();
    auto asked = sandbox_run_state_from_record(session_id, cloud);
    if (!asked) {
      // Any other failure, such as an unreachable service, says nothing about whether the task
      // exists, so it is returned without marking the session.
      if (!mark_unknown_cloud_task(session_id, asked.error())) return fail(asked.error());
      record_unknown_task(session_id, cloud, clock);
      return ok();
    }
    state = *asked;
    if (state != SandboxRunState::NoState) {
      // The service answered: an earlier "No such task" no longer holds.
      auto lifted = [&]() -> Result<void> {
        // Wrapped in a lambda so that a failure ends only the lifting and is logged, while the
        // sweep goes on with the state it got. The record is read first to avoid a change when
        // there is nothing to lift.
        const Record record = QV_TRY(load_sandbox_lifecycle(session_id, clock));
        if (!record.unknown_to) return ok();
        QV_TRY_VOID(modify_sandbox_lifecycle(
            session_id, [](Record& changed) { changed.unknown_to.reset(); }, clock));
        return ok();
      }();
      if (!lifted) {
        log::warn(kSessionSandboxLogTarget,
                  "sandbox {}: an earlier \"No such task\" was not lifted: {}", session_id,
                  lifted.error().text());
      }
    }
  }
  if (state == SandboxRunState::NoState) return ok();

  const std::uint64_t now = lifecycle_now(clock);
  // 6. Running: close this machine's link once it has been idle long enough.
  if (state == SandboxRunState::Running) {
    const Record record = QV_TRY(load_sandbox_lifecycle(session_id, clock));
    // The product is computed in 64 bits, so a large minute setting cannot overflow. With a limit
    // of 30 the link is kept at 1,799,999 ms of idleness and may close from 1,800,000 ms.
    if (limits.idle_stop_minutes == 0 || record.stopped_at ||
        elapsed(now, record.last_activity) < limits.idle_stop_minutes * kMinuteMs) {
      return ok();
    }
    // Asked again because a window may have opened since step 3, while the run state was being
    // fetched.
    if (is_sandbox_open(session_id, clock)) return ok();
    if (session_turn_open(session_id)) return touch();
    if (!agent.present) return ok();
    // The check passed in accepts any turn state, as the tests for work were made above. The
    // result is empty when there is no live session left to take.
    auto taken = QV_TRY(services.manager->take_live_session(
        session_id, [](session::TurnState&, std::size_t) -> Result<void> { return ok(); }));
    // Only this machine's link closes: the task stops on the service's own clock.
    const session::KeepCloudSandbox keep;
    if (taken) QV_TRY_VOID((*taken)());
    log::info(kSessionSandboxLogTarget,
              "sandbox {}: idle link closed; zuf stops the task on its own", session_id);
    return ok();
  }

  // 7. Stopped: recorded once, and to the Trash after its retention days.
  const Record record = QV_TRY(record_sandbox_stop(session_id, clock));
  const Metadata metadata = QV_TRY(load_sandbox_state(session_id));
  const bool finished = metadata.changed_files == 0 && !record.export_failed_at;
  const std::uint64_t days = retention_days(finished, limits);
  if (days == 0 || record.retired_at || !record.stopped_at) return ok();
  // Counted from the later of the two times, so use after the stop restarts the wait. Stopped on
  // day 10 and last active on day 14, a sandbox with 7 days of retention is due on day 21, not day
  // 17.
  const std::uint64_t since = std::max(*record.stopped_at, record.last_activity);
  if (elapsed(now, since) < days * kDayMs) return ok();
  if (is_sandbox_open(session_id, clock)) return ok();
  if (auto trashed = trash_sandbox(session_id, services.retire); !trashed) {
    // The order of the two tests matters: with a live agent the second is never evaluated, so its
    // session is not marked unknown.
    if (agent.present || !mark_unknown_cloud_task(session_id, trashed.error())) return trashed;
    record_unknown_task(session_id, cloud, clock);
    return ok();
  }
  if (services.emit_lifecycle) {
    services.emit_lifecycle(session_id, SandboxPhase::Trashed,
                            finished ? kFinishedFilesTrashed : kInactiveFilesTrashed);
  }
  return ok();
}

void run_sandbox_sweep_round(const SweepServices& services, const SweepLimits& limits,
                             std::stop_token stop) {
  auto rows = store::session_index().session_index_snapshot();
  if (!rows) {
    log::warn(kSweepLogTarget, "[sandbox sweep err] {}", rows.error().text());
    return;
  }
  std::vector<std::string> sessions;
  for (const auto& row : **rows)
    if (row.harness.is_pi_sandbox()) sessions.push_back(row.session_id);

  // Each increment hands out a different index, so no two workers sweep the same session, and a
  // slow one does not hold up the rest of the list.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t at = next++; at < sessions.size() && !stop.stop_requested(); at = next++) {
      const std::string& session_id = sessions[at];
      if (sweep_retired_sessions().contains(session_id)) continue;
      auto lock = services.manager->session_lock_handle(session_id);
      // A send, an attach or an action holds it: next round.
      std::unique_lock held(*lock, std::try_to_lock);
      if (!held.owns_lock()) continue;
      if (auto swept = sweep_sandbox(services, session_id, limits); !swept) {
        log::warn(kSessionSandboxLogTarget, "sandbox cleanup {}: {}", session_id,
                  swept.error().text());
      }
    }
  };
  // Declared after everything `work` captures by reference, so the joins in the destructors finish
  // before those objects go away. The calling thread is a worker too: 10 sessions start three
  // extra threads, one session starts none.
  std::vector<std::jthread> workers;
  const std::size_t count = std::min(kSweepSessionsAtOnce, sessions.size());
  for (std::size_t i = 1; i < count; ++i) workers.emplace_back(work);
  work();
}

}  // namespace quorvel::sandbox
