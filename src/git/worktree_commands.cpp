/*
 * Exposes the worktree clean-up as four commands for the interface. Each handler shares one
 * constant copy of the hooks, calls into the clean-up or measuring code, and turns the result into
 * JSON. The sweep and the clean-up of one session also emit an event once their work is over, so
 * that the page fetches the new state and not the old one.
 */
#include "git/worktree_commands.h"

#include <memory>

#include "base/json_record.h"
#include "base/text.h"

namespace quorvel::git {
namespace {

// The reply of cleanup_session_worktree: the outcome and the session's row
// as it stands after it (null when the row is gone).
struct CleanupReply {
  std::string outcome;
  // Left empty when the row cannot be found after the clean-up; the outcome is still reported.
  std::optional<store::SessionIndexItem> item;
};

constexpr auto json_schema(json::For<CleanupReply>) {
  return json::record<CleanupReply>("CleanupReply",
                                    json::required("outcome", &CleanupReply::outcome),
                                    json::optional("item", &CleanupReply::item));
}

using command::CommandKind;
using command::Json;
using command::make_command;
namespace arg = command::arg;

// The commands wait for git and the file system, so they are registered as asynchronous.
constexpr CommandKind kTask = CommandKind::kAsynchronous;

void emit(shell::App* app, const Json& payload) {
  // The page refetches on the event; a page that is gone misses nothing.
  if (app) (void)app->emit(kWorkflowChangedEvent, payload);
}

}  // namespace

// Takes the list by value because it sorts it; the caller's order is untouched.
nlohmann::ordered_json worktree_rows(std::vector<ManagedWorktree> list) {
  sort_oldest_first(list);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& worktree : list) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["path"] = text::to_valid_utf8(worktree.path.native());
    row["name"] = worktree.name;
    row["project"] = worktree.project_name;
    row["sizeBytes"] = worktree.size;
    row["sessionTitle"] =
        worktree.session_title ? nlohmann::ordered_json(*worktree.session_title) : nullptr;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The given path only selects an entry from a new scan, and the folder acted on is the one the
// scan found. A path that matches no listed worktree therefore ends in the error below. Sizes play
// no part in this, so they are not measured.
Result<void> delete_managed_worktree(const SessionHooks& hooks, const std::string& path) {
  const auto rows = session_rows(hooks);
  for (const auto& worktree : collect_managed_worktrees(rows, SizeMode::kNone)) {
    // Compares the same text form that `worktree_rows` puts in "path", so a path taken from that
    // list finds its worktree again.
    if (!same_location(text::to_valid_utf8(worktree.path.native()), path)) continue;
    return remove_managed_worktree(hooks, rows, worktree);
  }
  return fail(std::string(kWorktreeNoLongerOnDisk));
}

void add_git_worktree_commands(std::vector<command::Command>& commands, SessionHooks hooks) {
  // Each handler holds a reference to the same hooks, which therefore live as long as any of the
  // commands.
  auto shared = std::make_shared<const SessionHooks>(std::move(hooks));
  commands.push_back(make_command("list_managed_worktrees", kTask, [shared]() -> Result<Json> {
    // `kFresh` measures each tree anew and ignores cached sizes, so this command can take long on
    // large worktrees.
    return worktree_rows(collect_managed_worktrees(session_rows(*shared), SizeMode::kFresh));
  }));
  commands.push_back(make_command(
      "run_worktree_sweep", kTask,
      [shared](std::nullptr_t, shell::App* app) -> Result<Json> {
        sweep_managed_worktrees(*shared);
        emit(app, "*");
        return nullptr;
      },
      arg::unbuilt_state("manager"), arg::app()));
  commands.push_back(make_command(
      "cleanup_session_worktree", kTask,
      [shared](std::nullptr_t, const std::string& session_id,
               shell::App* app) -> Result<CleanupReply> {
        const auto outcome = session_worktree_cleanup(*shared, session_id);
        // Read after the clean-up so that the reply shows the row as it now stands.
        auto found = shared->find_session ? shared->find_session(session_id)
                                          : store::session_index().find_session_item(session_id);
        // Sent whatever the outcome was, with the session's id as payload; the sweep sends "*"
        // because it is not about one session.
        emit(app, session_id);
        CleanupReply reply{std::string(outcome_name(outcome)), std::nullopt};
        if (found && *found) reply.item = std::move(**found);
        return reply;
      },
      arg::unbuilt_state("manager"), arg::text("sessionId"), arg::app()));
  commands.push_back(make_command(
      "delete_managed_worktree", kTask,
      [shared](std::nullptr_t, const std::string& path) {
        return delete_managed_worktree(*shared, path);
      },
      arg::unbuilt_state("manager"), arg::text("path")));
}

}  // namespace quorvel::git
