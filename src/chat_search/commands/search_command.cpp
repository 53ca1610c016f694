/*
 * Registers `search_chats` and turns each call into a `SearchInput`: the workspace's session rows,
 * the project names, the sessions folder and the caller's filters. The call then blocks in
 * `run_chat_search` and answers with the result as JSON. A generation counter shared by the calls
 * lets a new one stop its predecessor, and a lookup that fails on the way ends the command with
 * its error.
 */
#include "chat_search/commands/search_command.h"

#include "base/text.h"
#include "chat_search/chat_search.h"
#include "projects/project_registry.h"
#include "projects/workspaces/workspace_lookups.h"
#include "store/chat_searches.h"
#include "store/session_index.h"

namespace quorvel::chat_search {
namespace {

using command::Json;

// Filled by position, so the order must follow the fields of `SearchRow`; two strings swapped
// would still compile.
SearchRow search_row(const store::SessionIndexItem& item) {
  return {item.session_id,    item.title,    item.project_path, item.branch,
          item.worktree_name, item.archived, item.modified};
}

Result<Json> search_chats(const projects::WorkspaceEnv& given, const std::string& query,
                          const std::optional<std::string>& project_path, bool include_archived,
                          const std::optional<std::string>& workspace_id) {
  auto& counter = store::chat_search_generation();
  // With the counter at 7 this call becomes 8, and a search still running as 7 stops. The step
  // comes before the length check, so a query refused as too long stops that search as well.
  const std::uint64_t generation = counter.fetch_add(1) + 1;
  if (text::count_chars(query) > kQueryCharLimit) return fail(std::string(kQueryTooLong));

  const projects::WorkspaceEnv env = projects::resolved_workspace_env(given);
  const auto rows = QV_TRY(env.session_rows());
  const auto registry = QV_TRY(projects::load_workspace_registry(env));
  SearchInput input;
  const std::string workspace = workspace_id.value_or("personal");
  // Without rows the search still runs, over an empty list.
  if (rows) {
    for (const auto& row : *rows) {
      if (projects::session_in_workspace(row, registry.owners, workspace))
        input.rows.push_back(search_row(row));
    }
  }
  // A path listed twice keeps the later name.
  for (const auto& project : QV_TRY(projects::load_projects()))
    input.project_names[project.path] = project.name;
  input.sessions_dir = QV_TRY(store::session_index().sessions_dir());
  input.query = query;
  input.project_path = project_path;
  input.include_archived = include_archived;
  auto result = QV_TRY(run_chat_search(input, counter, generation));
  return Json(chat_search_result_json(result));
}

}  // namespace

void add_chat_search_commands(std::vector<command::Command>& commands, projects::WorkspaceEnv env) {
  namespace arg = command::arg;
  constexpr command::CommandKind kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "search_chats", kTask,
      [env = std::move(env)](const std::string& query,
                             const std::optional<std::string>& project_path, bool include_archived,
                             const std::optional<std::string>& workspace_id) {
        return search_chats(env, query, project_path, include_archived, workspace_id);
      },
      arg::text("query"), arg::optional_text("projectPath"), arg::yes_no("includeArchived"),
      arg::optional_text("workspaceId")));
}

}  // namespace quorvel::chat_search
