/*
 * Carries out rewind, fork and delete by joining the live session manager with the store, git and
 * the caller's hooks. A rewind gives the store an adapter through which it locks, inspects and
 * stops the live agent. A fork makes its pieces in a fixed order, copied data, worktree, index
 * row, and undoes the earlier ones when a later one fails. A delete first shuts the session to new
 * sends and stops its agent, then retires the worktree and the files. Rewind and fork answer with
 * the row and its events; delete answers whether a row was dropped.
 */
#include "session/history_commands.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "events/context_breakdown_registry.h"
#include "events/session_log.h"
#include "git/queries.h"
#include "harness/extension_requests.h"
#include "permissions/session_rules.h"
#include "session/log_targets.h"
#include "session/session_worktree_commands.h"
#include "store/delete_session.h"
#include "store/fork.h"
#include "store/rewind.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"

namespace quorvel::session {
namespace {

using nlohmann::ordered_json;
// The two limits belong together: 52 kept characters, one ellipsis and the 7 of " (fork)" make
// exactly 60. Change one, or the suffix, and the other must follow.
constexpr std::size_t kForkTitleMaxChars = 60;
constexpr std::size_t kForkTitleKeptChars = 52;

// The rewind's view of the manager.
class ManagerRewindSessions final : public store::RewindSessions {
 public:
  // Holds a plain reference, so the manager must outlive the adapter; rewind_last_turn makes one
  // on its stack for a single call.
  explicit ManagerRewindSessions(SessionManager& manager) : manager_(manager) {}

  std::shared_ptr<std::mutex> session_lock_handle(std::string_view session_id) override {
    return manager_.session_lock_handle(session_id);
  }
  std::optional<store::LiveSessionWork> live_session_work(std::string_view session_id) override {
    auto live = manager_.live_session(session_id);
    if (!live) return std::nullopt;
    return work_of(live->turn, live->queued);
  }
  Result<std::optional<RetireEntry>> remove_live_session(
      std::string_view session_id,
      const std::function<Result<void>(const store::LiveSessionWork&)>& check) override {
    // The store's check runs inside take_live_session on the turn and queue count handed to it,
    // not on an earlier reading from live_session_work. A refusal comes back as this method's
    // error, while an empty answer is passed on as empty.
    auto stop =
        QV_TRY(manager_.take_live_session(session_id, [&](TurnState& turn, std::size_t queued) {
          return check(work_of(turn, queued));
        }));
    if (!stop) return std::optional<RetireEntry>();
    return std::optional<RetireEntry>(std::move(*stop));
  }
  Result<void> stop_session_agent(std::string_view session_id) override {
    return manager_.stop_session_agent(session_id);
  }

 private:
  // Reduces the turn to counts of queued prompts, busy subagents and running jobs. Whether the
  // turn is open is not among them.
  static store::LiveSessionWork work_of(const TurnState& turn, std::size_t queued) {
    return {queued, turn.busy_subagents.size(), turn.running_jobs.size()};
  }
  SessionManager& manager_;
};

ordered_json row_with_events(const store::SessionIndexItem& row,
                             const std::vector<events::AgentEvent>& events) {
  auto reply = json::to_tree(row);
  // `list` points into `reply`. An ordered_json object keeps its members in a vector, so adding
  // another key while `list` is in use could leave the reference dangling.
  auto& list = reply["events"] = ordered_json::array();
  for (const auto& event : events) list.push_back(json::to_tree(event));
  return reply;
}

// Builds an idle row that copies the source's harness, model and permission settings. With a
// worktree name, path and branch are derived from that name. Without one the fork shares the
// source's checkout, and worktree_name stays unset so that the fork's row does not claim a
// worktree belonging to the source.
store::SessionIndexItem fork_row(const store::SessionIndexItem& source, std::string_view fork_id,
                                 const std::optional<std::string>& worktree_name,
                                 const std::string& now) {
  store::SessionIndexItem row;
  row.harness = source.harness;
  row.session_id = std::string(fork_id);
  row.project_path = source.project_path;
  if (worktree_name) {
    row.cwd = git::managed_worktree_path(source.project_path, *worktree_name);
    row.branch = std::string(git::kWorktreeBranchPrefix) + *worktree_name;
    row.worktree_name = worktree_name;
    row.worktree_removed = false;
  } else {
    row.cwd = source.cwd;
    row.branch = source.branch;
    row.worktree_removed = source.worktree_removed;
  }
  row.title = fork_title(source.title);
  row.model = source.model;
  row.effort = source.effort;
  row.permission_mode = source.permission_mode;
  row.fast = source.fast;
  row.status = store::SessionStatus::Idle;
  row.created = now;
  row.modified = now;
  row.fork_from = source.session_id;
  return row;
}

// The fork's copied data goes to the Trash when its worktree or row could
// not be made, so the id is free again and nothing is half there.
void roll_back_fork_data(const SessionCommandHooks& hooks, std::string_view fork_id) {
  store::RetirementServices services;
  services.move_to_trash = trash_of(hooks);
  // A failure here is only logged, because the caller goes on to return the error that caused the
  // rollback.
  if (auto retired = store::retire_session_bundle(store::session_index(), fork_id, services);
      !retired)
    log::warn(kSessionLogTarget, "could not roll back the fork {}: {}", fork_id,
              retired.error().chain());
}

// Only an open turn refuses the fork; a session that is not live, or has just queued prompts,
// passes.
Result<void> check_no_open_turn(SessionManager& manager, std::string_view session_id) {
  auto live = manager.live_session(session_id);
  if (live && live->turn.turn_open) return fail(std::string(kForkDuringTurn));
  return ok();
}

}  // namespace

std::string fork_title(std::string_view title) {
  std::string_view base = title;
  if (base.size() >= kForkSuffix.size() && base.ends_with(kForkSuffix))
    base.remove_suffix(kForkSuffix.size());
  std::string whole = std::string(base) + std::string(kForkSuffix);
  // Counted in characters, not bytes. A base of 53 still fits whole, 53 + 7 = 60; one of 54 would
  // give 61 and is cut to 52.
  if (text::count_chars(whole) <= kForkTitleMaxChars) return whole;
  return std::string(text::take_chars(base, kForkTitleKeptChars)) + "\u2026" +
         std::string(kForkSuffix);
}

Result<ordered_json> rewind_last_turn(SessionManager& manager, std::string_view session_id,
                                      std::optional<std::string_view> message_id) {
  ManagerRewindSessions sessions(manager);
  store::RewindServices services{sessions, store::session_index(), events::session_logs()};
  auto rewound = QV_TRY(store::rewind_session_log(services, session_id, message_id));
  // The agent's last reading counted the turn just taken back; the next
  // agent reports its own.
  events::remove_context_breakdown(session_id);
  return row_with_events(rewound.row, rewound.events);
}

// The refusals come before anything is written: unknown session, a harness other than pi, an open
// turn, no commit. After that each step that fails undoes the ones before it, and the first error
// is the one returned.
Result<ordered_json> fork_session(SessionManager& manager, const SessionCommandHooks& hooks,
                                  std::string_view session_id, std::string_view fork_id,
                                  bool worktree) {
  auto& index = store::session_index();
  auto source = QV_TRY(index.find_session_item(session_id));
  if (!source) return fail(fmt::format("unknown session {}", session_id));
  if (!source->harness.is_pi()) {
    return fail(fmt::format("{} sessions cannot be forked yet",
                            source->harness.is_pi_sandbox() ? "Sandbox" : source->harness.text()));
  }
  QV_TRY_VOID(check_no_open_turn(manager, session_id));

  std::optional<std::string> worktree_name;
  std::optional<std::string> start;
  if (worktree) {
    worktree_name = QV_TRY(store::allocate_worktree_name(index, source->project_path, std::nullopt,
                                                         worktree_names_of(hooks)));
    // Resolved in the source's own checkout, which may itself be a worktree on another commit than
    // the project folder.
    start = QV_TRY(git::resolve_commit(source->cwd, "HEAD"));
    if (!start) return fail(std::string(kNoCommitToFork));
  }
  // Worked out before the worktree exists, because the copied data is given the fork's directory.
  const std::string cwd = worktree_name
                              ? git::managed_worktree_path(source->project_path, *worktree_name)
                              : source->cwd;

  store::ForkServices services{.logs = events::session_logs(), .index = &index};
  auto forked = QV_TRY(store::fork_session_data(services, session_id, fork_id, cwd));
  if (forked.empty()) return fail(std::string(kNothingToFork));

  // The worktree exists before the row names it, so the fork's first send
  // starts its agent in a real checkout.
  if (worktree_name) {
    if (auto made = git::add_session_worktree(source->project_path, *worktree_name, *start);
        !made) {
      roll_back_fork_data(hooks, fork_id);
      return fail(made.error());
    }
  }
  auto row = fork_row(*source, fork_id, worktree_name, index.now_iso8601());
  // The row comes last, so the index does not list a fork whose data or checkout is missing. If
  // the insert fails, the worktree is retired first, then the data.
  if (auto inserted = store::insert_session_item(index, row); !inserted) {
    if (worktree_name) {
      if (auto retired = retire_session_worktree(hooks, row); !retired)
        log::warn(kSessionLogTarget, "could not roll back {}: {}", row.cwd,
                  retired.error().chain());
    }
    roll_back_fork_data(hooks, fork_id);
    return fail(inserted.error());
  }
  // The page is shown the fork's events as it is shown any session's.
  std::erase_if(forked,
                [](events::AgentEvent& event) { return !store::keep_event_for_view(event); });
  return row_with_events(row, forked);
}

namespace {

// Expects a valid id. The order matters: sends are fenced off before the agent is taken, and the
// worktree is handled while the row that names it still exists. An error returns at once, with the
// send fence still closed.
Result<bool> delete_checked_session(SessionManager& manager, const SessionCommandHooks& hooks,
                                    std::string_view session_id) {
  // The handle is declared before the guard so that it is destroyed after it, keeping the mutex
  // alive until it is unlocked. The same holds for session_lock below.
  auto fence_lock = session_fence_lock(session_id);
  std::lock_guard fence_hold(*fence_lock);
  // Never reopened: a late send to a deleted session is refused.
  manager.close_send_fence(session_id);
  if (hooks.fence_session_workflows)
    QV_TRY_VOID(hooks.fence_session_workflows(std::nullopt, session_id, true));
  // The check accepts any state, so unlike a rewind, a delete takes the agent in the middle of a
  // turn or with prompts queued.
  auto stop = QV_TRY(manager.take_live_session(
      session_id, [](TurnState&, std::size_t) -> Result<void> { return ok(); }));
  if (stop) QV_TRY_VOID((*stop)());

  auto session_lock = manager.session_lock_handle(session_id);
  std::lock_guard session_hold(*session_lock);
  QV_TRY_VOID(manager.stop_session_agent(session_id));
  if (hooks.release_session_workspace) QV_TRY_VOID(hooks.release_session_workspace(session_id));

  auto& index = store::session_index();
  if (auto row = QV_TRY(index.find_session_item(session_id))) {
    QV_TRY_VOID(retire_session_worktree(hooks, *row));
    // Recorded straight after the worktree is retired, so the row is already right if a later step
    // fails.
    if (row->worktree_name) QV_TRY(store::mark_worktree_removed(index, session_id));
    if (row->harness.is_pi_sandbox() && harness::reads_as_uuid(session_id) &&
        hooks.destroy_cloud_workspace) {
      hooks.destroy_cloud_workspace(session_id);
    }
  }
  store::RetirementServices services;
  services.move_to_trash = trash_of(hooks);
  const bool dropped = QV_TRY(store::retire_session_bundle(index, session_id, services));

  // Reached only once the bundle is retired; a delete that failed earlier keeps the session's
  // rules and lock.
  permissions::session_rules().forget_session_rules(session_id);
  // The mutex is still held here. The manager may drop its handle because session_lock keeps the
  // mutex alive until session_hold releases it.
  manager.forget_session_lock(session_id);
  if (hooks.session_deleted) hooks.session_deleted(session_id);
  return dropped;
}

}  // namespace

Result<bool> delete_session(SessionManager& manager, const SessionCommandHooks& hooks,
                            std::string_view session_id) {
  // Kept in a variable so that the event below follows a refusal or failure as well as a success.
  Result<bool> deleted = is_valid_session_id(session_id)
                             ? delete_checked_session(manager, hooks, session_id)
                             : Result<bool>(fail(std::string(kInvalidTaskIdentity)));
  emit_workflow_changed(hooks, std::string(session_id));
  return deleted;
}

// The lambdas copy `hooks`, because the commands are run after this function has returned.
void add_history_commands(std::vector<command::Command>& commands, SessionCommandHooks hooks) {
  namespace arg = command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  constexpr auto kManager = arg::state<SessionManager>("manager");
  commands.push_back(command::make_command(
      "rewind_last_turn", kTask,
      [](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
         const std::optional<std::string>& message_id) -> Result<command::Json> {
        auto reply = QV_TRY(rewind_last_turn(
            *manager, session_id,
            message_id ? std::optional<std::string_view>(*message_id) : std::nullopt));
        return command::Json(std::move(reply));
      },
      kManager, arg::text("sessionId"), arg::optional_text("messageId")));
  commands.push_back(command::make_command(
      "fork_session", kTask,
      [hooks](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
              const std::string& fork_id, bool worktree) -> Result<command::Json> {
        auto reply = QV_TRY(fork_session(*manager, hooks, session_id, fork_id, worktree));
        return command::Json(std::move(reply));
      },
      kManager, arg::text("sessionId"), arg::text("forkId"), arg::yes_no("worktree")));
  commands.push_back(command::make_command(
      "delete_session", kTask,
      [hooks](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
              shell::App* app) -> Result<bool> {
        // A copy for this call, so the shared hooks stay unchanged. A workflow_changed hook that
        // is already set wins; the app's event is used only when there is none.
        SessionCommandHooks with_app = hooks;
        if (!with_app.workflow_changed && app) {
          with_app.workflow_changed = [app](const nlohmann::ordered_json& payload) {
            (void)app->emit(kWorkflowChangedEvent, payload);
          };
        }
        return delete_session(*manager, with_app, session_id);
      },
      kManager, arg::text("sessionId"), arg::app()));
}

}  // namespace quorvel::session
