/*
 * Answers the interface's read requests about runs by turning store pages into JSON. Each command
 * resolves the database path and passes it with its arguments to a reply function, which converts
 * the unsigned numbers of the interface to the signed ones of the store, reads, and builds the
 * object. The runs reply also consults the session index, for the task's workspace and for the
 * title of the task that owns it. No state is kept between calls: paging depends on the cursor the
 * caller sends back.
 */
#include "workflow/commands/run_views_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/app_data_dir.h"
#include "store/session_index.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/store/workflow_store.h"
#include "workflow/summaries/checkpoints.h"
#include "workflow/summaries/run_summary.h"
#include "workflow/summaries/run_views.h"

namespace quorvel::workflow::engine {
namespace {

using command::Json;

// Upper bound for numbers coming from the interface. It is 9223372036854775807, and one more would
// turn negative when cast to the signed type.
constexpr std::uint64_t kLargestSigned = std::numeric_limits<std::int64_t>::max();

Result<std::filesystem::path> database_path() {
  return store::workflow_database_path(QV_TRY(app_data_dir()));
}

Json summaries_json(const std::vector<RunSummary>& summaries) {
  Json list = Json::array();
  for (const auto& summary : summaries) list.push_back(serialize_run_summary(summary));
  return list;
}

// The task's index row, when the index has one.
Result<std::optional<quorvel::store::SessionIndexItem>> index_row(std::string_view session_id) {
  return quorvel::store::session_index().find_session_item(session_id);
}

// The key of the task's checkout; none for a sandboxed task, a task the
// index does not hold, or a checkout that no longer resolves.
Result<std::optional<std::string>> task_workspace(std::string_view session_id) {
  const auto row = QV_TRY(index_row(session_id));
  // The row is tested first because the later tests read through it.
  if (!row || row->harness.is_pi_sandbox() || row->cwd.empty()) return std::nullopt;
  auto key = resolve_workspace_key(session_id, row->cwd, false);
  // A checkout that fails to resolve becomes "no workspace", so the runs can still be listed; a
  // failed index read above is returned as an error instead.
  return key ? std::optional(*key) : std::nullopt;
}

}  // namespace

Result<Json> workflow_runs_reply(const std::filesystem::path& database_path,
                                 std::string_view session_id, std::optional<std::uint64_t> after) {
  // A cursor beyond any the store can reach is beyond its counter: the
  // whole list, with "reset".
  std::optional<std::int64_t> cursor;
  // An absent `after` stays empty, which is not the same as a cursor of 0. A value of
  // 9223372036854775808 is lowered by one to fit.
  if (after) cursor = static_cast<std::int64_t>(std::min(*after, kLargestSigned));
  const auto page = QV_TRY(
      read_run_changes(database_path, session_id, cursor, QV_TRY(task_workspace(session_id))));
  Json reply;
  if (page.owner) {
    // The owner may be another task, so its row is looked up by its own id. With no row or an
    // empty title, session "abc" is shown as "Task abc".
    const auto row = QV_TRY(index_row(page.owner->session_id));
    reply["owner"] = {
        {"runId", page.owner->run_id},
        {"sessionId", page.owner->session_id},
        {"title",
         row && !row->title.empty() ? row->title : fmt::format("Task {}", page.owner->session_id)}};
  } else {
    // Written as null so that the key is present whether or not there is an owner.
    reply["owner"] = nullptr;
  }
  reply["runs"] = summaries_json(page.runs);
  // A negative cursor is reported as 0; cast directly, -1 would become 18446744073709551615.
  reply["cursor"] = static_cast<std::uint64_t>(page.cursor < 0 ? 0 : page.cursor);
  reply["reset"] = page.reset;
  return reply;
}

Result<Json> workflow_history_reply(const std::filesystem::path& database_path,
                                    std::string_view session_id, std::string_view run_id,
                                    std::optional<std::uint64_t> before) {
  std::optional<std::int64_t> cursor;
  if (before) {
    // Out of range is refused here, where the runs cursor is clamped. The run check comes before
    // the refusal, so its error wins over the one about the cursor.
    if (*before > kLargestSigned) {
      QV_TRY_VOID(require_task_run(database_path, run_id, session_id));  // checked first
      return fail(std::string(kInvalidCheckpointCursor));
    }
    cursor = static_cast<std::int64_t>(*before);
  }
  const auto page = QV_TRY(list_run_checkpoints(database_path, run_id, session_id, cursor));
  Json reply;
  reply["checkpoints"] = summaries_json(page.checkpoints);
  // Null when the page names no next cursor; otherwise the caller passes the number back as
  // `beforeRevision` to go on.
  reply["nextBefore"] = page.next_before ? Json(*page.next_before) : nullptr;
  reply["warnings"] = page.warnings;
  return reply;
}

Result<Json> workflow_waiting_reply(const std::filesystem::path& database_path) {
  return summaries_json(QV_TRY(list_waiting_runs(database_path)));
}

Result<Json> workflow_attempt_reply(const std::filesystem::path& database_path,
                                    std::string_view session_id, std::string_view run_id,
                                    std::string_view attempt_id,
                                    std::optional<std::uint64_t> revision) {
  // Stays empty when no revision was asked for. A given one follows the order used for history:
  // the run check first, then the refusal of a number that does not fit.
  std::optional<std::int64_t> at;
  if (revision) {
    if (*revision > kLargestSigned) {
      QV_TRY_VOID(require_task_run(database_path, run_id, session_id));  // checked first
      return fail(std::string(kInvalidCheckpointRevision));
    }
    at = static_cast<std::int64_t>(*revision);
  }
  const auto attempt = QV_TRY(load_attempt_view(database_path, run_id, session_id, at, attempt_id));
  return json::to_tree(attempt);
}

void add_run_view_commands(std::vector<command::Command>& commands) {
  using namespace command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "workflow_runs", kTask,
      [](const std::string& session_id, std::optional<std::uint64_t> after) -> Result<Json> {
        // The path is resolved inside the body, here and in the commands below, so registration
        // cannot fail on it and a failure is the answer to that one call.
        return workflow_runs_reply(QV_TRY(database_path()), session_id, after);
      },
      text("sessionId"), optional_u64("after")));
  commands.push_back(command::make_command(
      "workflow_history", kTask,
      [](const std::string& session_id, const std::string& run_id,
         std::optional<std::uint64_t> before) -> Result<Json> {
        return workflow_history_reply(QV_TRY(database_path()), session_id, run_id, before);
      },
      text("sessionId"), text("runId"), optional_u64("beforeRevision")));
  commands.push_back(command::make_command("workflow_waiting", kTask, []() -> Result<Json> {
    return workflow_waiting_reply(QV_TRY(database_path()));
  }));
  commands.push_back(command::make_command(
      "workflow_attempt", kTask,
      [](const std::string& session_id, const std::string& run_id, const std::string& attempt_id,
         std::optional<std::uint64_t> revision) -> Result<Json> {
        return workflow_attempt_reply(QV_TRY(database_path()), session_id, run_id, attempt_id,
                                      revision);
      },
      text("sessionId"), text("runId"), text("attemptId"), optional_u64("revision")));
}

}  // namespace quorvel::workflow::engine
