/*
 * Builds JSON reports from the workflow store's history. The reply functions take the database
 * path, and where needed the session rows and the key resolver, as arguments; the commands at the
 * end supply the application's own. A command finds the path first and passes any failure on as
 * its error.
 */
#include "workflow/commands/history_commands.h"

#include "base/app_data_dir.h"
#include "store/session_index.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/stages/calibration.h"
#include "workflow/store/history_reports.h"
#include "workflow/store/judgements.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::engine {
namespace {

using OrderedJson = nlohmann::ordered_json;

Result<std::filesystem::path> database_path() {
  return store::workflow_database_path(QV_TRY(app_data_dir()));
}

// Inside this namespace a plain `store` means the workflow's store, so the session index needs its
// full path from the global scope.
Result<::quorvel::store::SharedSessionRows> index_rows() {
  return ::quorvel::store::session_index().session_index_snapshot();
}

Result<std::string> workspace_key_of(std::string_view session_id, std::string_view directory) {
  return resolve_workspace_key(session_id, directory, false);
}

// Takes the row by value so that its strings can be moved and not copied; the caller gives the row
// up.
stages::CalibrationRow calibration_row(store::JudgementRow row) {
  stages::CalibrationRow out;
  out.at = static_cast<std::int64_t>(row.at);
  out.hook = std::move(row.hook);
  out.question = std::move(row.question);
  out.kind = std::move(row.kind);
  out.value = row.value;
  out.confidence = row.confidence;
  out.choice = std::move(row.choice);
  out.backend = std::move(row.backend);
  out.model = std::move(row.model);
  out.outcome = row.outcome;
  return out;
}

}  // namespace

Result<OrderedJson> check_health_reply(const std::filesystem::path& database_path,
                                       std::string_view session_id, const SessionRowsReader& rows,
                                       const WorkspaceKeyOf& key_of) {
  const auto project = QV_TRY(workflow_command_project(database_path, session_id, rows, key_of));
  // Made as an array at once, so a task without a project or without findings answers `[]` and not
  // null. A failed project lookup is an error, not an empty list.
  OrderedJson list = OrderedJson::array();
  // A sandbox key is read like a checkout's: its own runs' checks.
  if (!project) return list;
  // One project can have several workspace keys; the findings are loaded over all the keys given
  // here.
  const auto keys = lesson_workspace_keys(*project, rows, key_of);
  for (const auto& finding : QV_TRY(store::load_check_health(database_path, keys))) {
    OrderedJson item;
    item["command"] = finding.command;
    item["finding"] = finding.finding;
    item["runs"] = finding.runs;
    item["failures"] = finding.failures;
    item["text"] = finding.text;
    list.push_back(std::move(item));
  }
  return list;
}

Result<OrderedJson> session_judgements_reply(const std::filesystem::path& database_path,
                                             std::string_view session_id) {
  // Must come before the load: judgements are written in the background, and a read without the
  // flush could miss answers already given.
  intake::flush_judgement_writes();
  return store::load_session_judgements(database_path, session_id);
}

// Does not flush first, so it counts the rows the store already holds. The whole set goes to
// `calibrate_judgements` in one call, as the figures are worked out across rows.
Result<OrderedJson> judgement_calibration_reply(const std::filesystem::path& database_path) {
  auto loaded = QV_TRY(store::load_judgement_calibration(database_path));
  std::vector<stages::CalibrationRow> rows;
  rows.reserve(loaded.rows.size());
  // Leaves the strings in `loaded.rows` moved from; after this loop only `loaded.truncated` is
  // still read, which tells the calibration that the rows were cut.
  for (auto& row : loaded.rows) rows.push_back(calibration_row(std::move(row)));
  return stages::calibrate_judgements(rows, loaded.truncated);
}

// The lambdas capture nothing: the path is looked up on each run, so registering the commands
// neither touches the disk nor fails.
void add_history_commands(std::vector<command::Command>& commands) {
  using namespace command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "workflow_check_health", kTask,
      [](const std::string& session_id) -> Result<command::Json> {
        const auto path = QV_TRY(database_path());
        return check_health_reply(path, session_id, index_rows, workspace_key_of);
      },
      text("sessionId")));
  commands.push_back(command::make_command(
      "session_judgements", kTask,
      [](const std::string& session_id) -> Result<command::Json> {
        const auto path = QV_TRY(database_path());
        return session_judgements_reply(path, session_id);
      },
      text("sessionId")));
  commands.push_back(
      command::make_command("get_judgement_calibration", kTask, []() -> Result<command::Json> {
        const auto path = QV_TRY(database_path());
        return judgement_calibration_reply(path);
      }));
}

}  // namespace quorvel::workflow::engine
