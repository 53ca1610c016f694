/*
 * Attaches sessions to their sandboxes when no message is being sent, through three paths that end
 * in the attach functions of sandbox_attach. A dropped link first gets a wait from the shared
 * DroppedLinkAttempts table, then one attach, and its status is settled if that attach fails or
 * finds nothing to attach to. Waiting workflows are gathered from a snapshot of the session index
 * and attached by a few threads that share one counter. The command attaches the session named by
 * the interface and passes a failure back.
 */
#include "session/sandbox/attach_tasks.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/log_targets.h"
#include "platform/command/arguments.h"
#include "session/sandbox/stopped_task_replay.h"

namespace quorvel::session::sandbox {
namespace {

constexpr std::size_t kAttachesAtOnce = 4;
// Keeps the shift in next_delay within its type. 2^16 seconds is far above kLongest, so this bound
// never changes a delay.
constexpr std::uint32_t kLongestDoubling = 16;

bool agent_alive(SessionManager& manager, std::string_view session_id) {
  // A live session that has no agent yet counts as alive; one whose agent has exited does not.
  const std::optional<LiveSession> live = manager.live_session(session_id, true);
  return live && (!live->agent || !live->agent->exited());
}

}  // namespace

std::chrono::seconds DroppedLinkAttempts::next_delay(std::string_view session_id,
                                                     std::chrono::system_clock::time_point now) {
  // Drops ten seconds apart give waits of 0, 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut
  // to kLongest.
  std::lock_guard hold(mutex_);
  auto [at, fresh] = entries_.try_emplace(std::string(session_id), Entry{now, 0});
  Entry& entry = at->second;
  std::chrono::seconds delay{0};
  if (!fresh) {
    // The quiet time runs from the last drop, not the first, so steady drops keep the back-off
    // growing. A clock set back counts as a quick drop.
    const bool quick = now < entry.last || now - entry.last < kQuiet;
    if (!quick) {
      entry.count = 0;
    } else if (entry.count == UINT32_MAX) {
      // Starting over keeps the count from wrapping.
      entry.count = 0;
    } else {
      const std::uint32_t power = std::min(entry.count, kLongestDoubling);
      delay = std::min(std::chrono::seconds(std::int64_t{1} << power), kLongest);
      entry.count += 1;
    }
  }
  entry.last = now;
  return delay;
}

DroppedLinkAttempts& dropped_link_attempts() {
  static DroppedLinkAttempts attempts;
  return attempts;
}

void settle_dropped_link_status(const SandboxSessionServices& services,
                                std::string_view session_id) {
  if (agent_alive(*services.manager, session_id)) return;
  // A failed lookup, a missing row and a row that is no longer in progress all end here without an
  // emit.
  auto row = services.index->find_session_item(session_id);
  if (!row || !*row || (*row)->status != store::SessionStatus::InProgress) return;
  emit_row_status(services, session_id);
}

void reattach_dropped_sandbox_link(const SandboxSessionServices& services,
                                   std::string_view session_id,
                                   std::chrono::system_clock::time_point now,
                                   const std::function<void(std::chrono::seconds)>& wait) {
  // The drop is recorded before the wait, so another drop of the same session meanwhile already
  // gets the longer delay.
  const std::chrono::seconds delay = dropped_link_attempts().next_delay(session_id, now);
  if (delay.count() > 0) {
    log::info(kSessionSandboxLogTarget, "sandbox {}: link dropped again; attaching in {}s",
              session_id, delay.count());
    if (wait) wait(delay);
  }
  auto attached = attach_sandbox(services, session_id, AttachMode::DroppedLink);
  if (!attached) {
    log::warn(kSessionSandboxLogTarget,
              "sandbox {}: link dropped mid-turn and could not attach again: {}", session_id,
              attached.error().chain());
    settle_dropped_link_status(services, session_id);
    return;
  }
  switch (*attached) {
    case SandboxAttach::Open:
      log::info(kSessionSandboxLogTarget, "sandbox {}: link dropped mid-turn; attached again",
                session_id);
      return;
    // These two outcomes leave the row's status alone; the ones under default settle it, as a
    // failed attach does.
    case SandboxAttach::Live:
    case SandboxAttach::Stopped:
      return;
    default:
      log::info(kSessionSandboxLogTarget,
                "sandbox {}: link dropped mid-turn; not attached again ({})", session_id,
                sandbox_attach_name(*attached));
      settle_dropped_link_status(services, session_id);
  }
}

void attach_waiting_cloud_workflows(
    const SandboxSessionServices& services, const std::vector<std::string>& workflow_sessions,
    const std::function<bool(std::string_view session_id)>& turn_open) {
  auto rows = services.index->session_index_snapshot();
  if (!rows) {
    log::warn(log::kAppLogTarget, "[cloud workflow attach err] {}", rows.error().chain());
    return;
  }
  std::vector<std::string> candidates;
  for (const auto& row : **rows) {
    if (!row.harness.is_pi_sandbox()) continue;
    const bool in_workflow =
        std::ranges::find(workflow_sessions, row.session_id) != workflow_sessions.end();
    // A session in a workflow is attached even when archived. For the others turn_open is asked
    // last, so it is not called for archived rows, and without it only workflow sessions qualify.
    if (in_workflow || (!row.archived && turn_open && turn_open(row.session_id)))
      candidates.push_back(row.session_id);
  }
  std::atomic<std::size_t> next{0};
  const auto attach_next = [&] {
    // Each next++ hands out a different index, so no candidate is attached twice and a slow attach
    // holds up only its own thread.
    for (std::size_t i = next++; i < candidates.size(); i = next++) {
      const std::string& id = candidates[i];
      auto attached = attach_sandbox(services, id, AttachMode::WaitingWorkflow);
      if (!attached)
        log::warn(kSessionSandboxLogTarget,
                  "sandbox {}: could not attach for its cloud workflow: {}", id,
                  attached.error().chain());
      else if (*attached == SandboxAttach::Open)
        log::info(kSessionSandboxLogTarget, "sandbox {}: attached for its waiting cloud workflow",
                  id);
    }
  };
  // Declared last, so its threads are joined before the counter, the list and the lambda they
  // refer to are destroyed. The function therefore returns only when all attaches are done. Two
  // candidates start two threads, none start none.
  std::vector<std::jthread> attaches;
  for (std::size_t i = 0; i < std::min(kAttachesAtOnce, candidates.size()); ++i)
    attaches.emplace_back(attach_next);
}

void add_attach_session_command(std::vector<command::Command>& commands,
                                std::function<SandboxSessionServices(shell::App& app)> services) {
  using namespace command::arg;
  commands.push_back(command::make_command(
      "attach_session", command::CommandKind::kAsynchronous,
      [services](shell::App* app, const std::shared_ptr<SessionManager>& manager,
                 const std::string& session_id) -> Result<void> {
        // The services are built anew for each call, and their manager is replaced by the one the
        // command was given.
        SandboxSessionServices attach = services(*app);
        attach.manager = manager;
        (void)QV_TRY(attach_session_sandbox(attach, session_id));
        return ok();
      },
      app(), state<SessionManager>("manager"), text("sessionId")));
}

}  // namespace quorvel::session::sandbox
