/*
 * Answers questions about a session's runs and executors from the workflow database, with each
 * function that takes a path opening its own store or connection for that one call.
 * executor_is_retired and run_is_live work on a connection the caller already holds. The judge
 * check tries a read-only connection first and opens the full store only when that gives no
 * answer, while the sandbox question uses a read-only connection alone. The searches for an
 * executor's or a reader's run go through load_active_runs, so a run that cannot be loaded is
 * passed over.
 */
#include "workflow/store/lookups.h"

#include <sys/stat.h>

#include <system_error>

#include "workflow/store/listings.h"
#include "workflow/store/runs.h"
#include "workflow/store/schema.h"

namespace quorvel::workflow::store {
namespace {

// The run's state is read only under json_valid inside a CASE, since json_extract raises an error
// on malformed text. The last attempt is either an object inside the run or a text id naming a row
// of attempts, and json_type picks the branch. A paused run with attempts ["a1","a2"] counts only
// if its row a2 has status running; one with no attempts gets a null type and falls to ELSE 0.
constexpr std::string_view kLiveSandboxRunQuery =
    "SELECT EXISTS(SELECT 1 FROM runs WHERE session=? AND active=1 AND CASE WHEN json_valid(state) "
    "THEN json_extract(state,'$.sandbox')=1 AND (json_extract(state,'$.status') IN "
    "('running','cancelling') OR (json_extract(state,'$.status')='paused' AND CASE "
    "json_type(state,'$.attempts[#-1]') WHEN 'object' THEN "
    "json_extract(state,'$.attempts[#-1].status')='running' WHEN 'text' THEN EXISTS(SELECT 1 FROM "
    "attempts WHERE attempts.run_id=runs.id AND "
    "attempts.id=json_extract(runs.state,'$.attempts[#-1]') AND json_valid(attempts.state) AND "
    "json_extract(attempts.state,'$.status')='running') ELSE 0 END)) ELSE 0 END)";

// The sandbox sweep waits no longer than this for a writer.
constexpr int kSweepBusyTimeoutMs = 500;

// Runs a query that yields one integer and reads nonzero as true; a query without a row gives
// false. The texts are bound from index 1 in list order, so a query that repeats ?1 still takes
// that text once.
Result<bool> exists(Connection& connection, std::string_view sql,
                    std::initializer_list<std::string_view> texts) {
  auto statement = QV_TRY(connection.prepare(sql));
  int index = 1;
  for (const auto text : texts) statement.bind(index++, text);
  if (!QV_TRY(statement.step())) return false;
  return statement.column_int(0) != 0;
}

Result<WorkflowStore> open_store(const std::filesystem::path& database_path) {
  return open_workflow_store(database_path, current_host_epoch());
}

Result<WorkflowRun> as_run(const Json& value) { return decode_workflow_run(value); }

// The read-only answer, or none when the slow path must answer instead.
std::optional<Result<bool>> judge_fast_path(const std::filesystem::path& database_path,
                                            std::string_view session_id, std::string_view workspace,
                                            const std::optional<std::string>& scope,
                                            const std::optional<std::string>& run_id) {
  // Each doubt on this path (no file, a failed open, another schema version, a failed read)
  // returns none, so that check_judge_executor asks again through the full store and any error is
  // reported from there.
  struct stat info {};
  if (::stat(database_path.c_str(), &info) != 0) return std::nullopt;
  auto connection = Connection::open(database_path, Connection::Mode::read_only, kBusyTimeoutMs);
  if (!connection) return std::nullopt;
  auto version = read_user_version(*connection);
  // Checked before the queries below, because they name tables and columns that hold only for this
  // schema version.
  if (!version || *version != static_cast<std::uint32_t>(kSchemaVersion)) return std::nullopt;
  auto retired = executor_is_retired(*connection, session_id, workspace, scope);
  if (!retired) return std::nullopt;
  // Retirement is a definite answer, so it goes back as an error inside the optional; returning
  // none here would only repeat the question on the slow path.
  if (*retired) return Result<bool>(fail(std::string(kExecutorIsRetired)));
  if (!run_id) return Result<bool>(false);
  auto live = run_is_live(*connection, *run_id, session_id);
  if (!live) return std::nullopt;
  return Result<bool>(*live);
}

}  // namespace

Result<bool> executor_is_retired(Connection& connection, std::string_view session_id,
                                 std::string_view workspace,
                                 const std::optional<std::string>& scope) {
  // The three conditions share one statement, so they are judged against the same state of the
  // database. The session text serves all three through ?1.
  if (QV_TRY(exists(connection,
                    "SELECT EXISTS(SELECT 1 FROM session_fences WHERE session=?1 AND retired=1) OR "
                    "EXISTS(SELECT 1 FROM retired_workspaces WHERE session=?1 AND workspace=?2) OR "
                    "EXISTS(SELECT 1 FROM session_stops WHERE session=?1 AND active=1)",
                    {session_id, workspace}))) {
    return true;
  }
  // A retired scope matters only to a request that names one, so without a scope the answer is
  // already final.
  if (!scope) return false;
  return exists(connection,
                "SELECT EXISTS(SELECT 1 FROM retired_scopes WHERE session=? AND scope=?)",
                {session_id, *scope});
}

// Both id and session must match, so a run of another session is not live here even when it is
// active. The record itself is not decoded; only the row's flag and the quarantine table are
// consulted.
Result<bool> run_is_live(Connection& connection, std::string_view run_id,
                         std::string_view session_id) {
  return exists(connection,
                "SELECT EXISTS(SELECT 1 FROM runs WHERE id=?1 AND session=?2 AND active=1 AND id "
                "NOT IN (SELECT key FROM corrupt_records WHERE source='runs'))",
                {run_id, session_id});
}

Result<std::optional<WorkflowRun>> find_executor_run(const std::filesystem::path& database_path,
                                                     std::string_view session_id,
                                                     std::string_view executor) {
  auto store = QV_TRY(open_store(database_path));
  for (auto& run : QV_TRY(load_active_runs(store, std::string(session_id)))) {
    // The decoded status must be active as well as the run being listed. The list is newest first,
    // so if several runs have this driver the newest is returned.
    if (is_active(run.status) && run.driver == executor) {
      return std::optional<WorkflowRun>(std::move(run));
    }
  }
  return std::optional<WorkflowRun>();
}

Result<WorkflowRun> load_requested_run(const std::filesystem::path& database_path,
                                       std::string_view run_id, std::string_view session_id,
                                       bool pulse) {
  auto store = QV_TRY(open_store(database_path));
  // Only the pulse request takes the longer way below, which checks for quarantine itself and
  // reads the run light.
  if (!pulse) return as_run(QV_TRY(load_session_run(store, run_id, session_id, true)));
  auto& connection = store.connection;
  auto read =
      connection.prepare("SELECT state,workspace,revision FROM runs WHERE id=? AND session=?");
  if (!read) return fail(Error::with_cause("Workflow does not belong to this task", read.error()));
  read->bind(1, run_id).bind(2, session_id);
  auto found = read->step();
  if (!found)
    return fail(Error::with_cause("Workflow does not belong to this task", found.error()));
  // An unknown id and a run of another session both end here with the same message, which the read
  // errors above also carry in front of their cause.
  if (!*found) return fail("Workflow does not belong to this task");
  // The columns are copied out before the statement is replaced, because their values belong to
  // the current row.
  const std::string raw = read->column_text(0);
  const std::string workspace = read->column_text(1);
  const std::int64_t revision = read->column_int(2);
  *read = Statement();
  // Before the row check: a quarantine raises the row's revision past the
  // record's, so a quarantined record never matches its row.
  if (QV_TRY(run_is_quarantined(connection, run_id))) return fail(std::string(kPulseOnQuarantined));
  const Json stored = QV_TRY(decode_run_state(raw, run_id, session_id, workspace, revision));
  return hydrate_workflow_run(connection, stored, ReadForm::light);
}

Result<bool> check_judge_executor(const std::filesystem::path& database_path,
                                  std::string_view session_id, std::string_view workspace,
                                  const std::optional<std::string>& scope,
                                  const std::optional<std::string>& run_id) {
  if (auto answer = judge_fast_path(database_path, session_id, workspace, scope, run_id)) {
    return std::move(*answer);
  }
  auto store = QV_TRY(open_store(database_path));
  // Errors of this check reach the caller, unlike those of the run listing further down.
  if (QV_TRY(executor_is_retired(store.connection, session_id, workspace, scope))) {
    return fail(std::string(kExecutorIsRetired));
  }
  if (!run_id) return false;
  auto runs = load_active_runs(store, std::string(session_id));
  // A listing that fails counts as "not live", so the judge request gets false and not the store's
  // error.
  if (!runs) return false;
  for (const auto& run : *runs) {
    if (run.id == *run_id) return true;
  }
  return false;
}

Result<WorkflowRun> find_live_reader_run(const std::filesystem::path& database_path,
                                         std::string_view session_id, std::string_view reader_id) {
  auto store = QV_TRY(open_store(database_path));
  for (auto& run : QV_TRY(load_active_runs(store, std::string(session_id)))) {
    // Attempts must be known to be non-empty before back() is called on them.
    if (!run.analysis || run.attempts.empty()) continue;
    const auto& last = run.attempts.back();
    // Only the last attempt counts: a reader id found in an earlier attempt, or in a research step
    // that has stopped running, does not make the reader live.
    if (last.stage != WorkflowStage::research || last.status != "running") continue;
    for (const auto& branch : last.branches) {
      if (branch.id == reader_id) return std::move(run);
    }
  }
  return fail(std::string(kNoLiveReader));
}

Result<bool> session_has_live_sandbox_run(const std::filesystem::path& database_path,
                                          std::string_view session_id) {
  std::error_code missing;
  (void)std::filesystem::status(database_path, missing);
  // A status error of another kind, such as a directory that may not be searched, also answers
  // false. A failure to open or query an existing database is returned as an error.
  if (missing || !std::filesystem::exists(database_path, missing)) return false;
  auto connection =
      QV_TRY(Connection::open(database_path, Connection::Mode::read_only, kSweepBusyTimeoutMs));
  return exists(connection, kLiveSandboxRunQuery, {session_id});
}

}  // namespace quorvel::workflow::store
