/*
 * Builds two reports from stored history: which checks tell little, and how many finished runs
 * carry each mark. For check health, outcomes are read oldest first, grouped by command and judged
 * over the latest ones. For lessons, the run ids are collected first, then each run is read on its
 * own and its marks are tallied by kind and key. Both loaders open their own store handle and
 * select rows by a list of workspaces.
 */
#include "workflow/store/history_reports.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "workflow/store/codec.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {
namespace {

// A list bound as one JSON text lets a fixed statement take any number of workspaces through
// `json_each`. An empty list becomes `[]` and matches no row.
std::string json_array_text(const std::vector<std::string>& texts) {
  return json_text(Json(texts));
}

std::optional<CheckFinding> judge_check(const std::string& command,
                                        const std::vector<std::string>& outcomes) {
  // Outcomes come oldest first, so the window is the tail of the list. The size is compared before
  // subtracting because an unsigned difference would wrap for a short list.
  const std::size_t from =
      outcomes.size() > kCheckHealthWindow ? outcomes.size() - kCheckHealthWindow : 0;
  std::uint32_t runs = 0;
  std::uint32_t failures = 0;
  std::uint32_t flaky = 0;
  for (std::size_t i = from; i < outcomes.size(); ++i) {
    ++runs;
    if (outcomes[i] == "fail") ++failures;
    if (outcomes[i] == "flaky") ++flaky;
  }
  CheckFinding finding{command, "", runs, failures, ""};
  // The first rule that matches wins, so a command with two flaky outcomes is reported as flipping
  // even when it also fails often enough for the last rule.
  if (flaky >= 2) {
    finding.finding = "flips";
    finding.text = fmt::format(
        "`{}` failed and then passed on a second run of the same tree {} times in its last {} "
        "runs. A flaky check teaches the agents to retry rather than read.",
        command, flaky, runs);
  } else if (runs >= 20 && failures == 0) {
    finding.finding = "never_failed";
    finding.text = fmt::format(
        "`{}` has passed all {} times it ran. It may not be testing what the changes touch.",
        command, runs);
  } else if (runs >= 5 && failures * 5 >= runs * 4) {
    // At least 80 percent failures, in whole numbers: 4 of 5 gives 20 >= 20 and is reported, 7 of
    // 9 gives 35 >= 36 and is not. Fewer than 5 runs are too few to judge.
    finding.finding = "nearly_always_fails";
    finding.text = fmt::format(
        "`{}` failed {} of its last {} runs. A check that nearly always fails tells no one "
        "anything: fix it or stop asking for it.",
        command, failures, runs);
  } else {
    return std::nullopt;
  }
  return finding;
}

// A finished run read light, or none when it cannot be read. A report
// writes nothing: an unreadable run is left for the paths that quarantine.
std::optional<Json> read_finished_run(Connection& connection, const std::string& id,
                                      const std::string& session) {
  auto row = stored_run_row(connection, id, session);
  // A failed query and a missing row are treated alike.
  if (!row || !*row) return std::nullopt;
  auto stored = decode_run_state((*row)->state, id, session, (*row)->workspace, (*row)->revision);
  if (!stored) return std::nullopt;
  auto run = hydrate_stored_run(connection, *stored, ReadForm::light);
  if (!run) return std::nullopt;
  return std::move(*run);
}

}  // namespace

std::vector<CheckFinding> check_findings(const std::vector<CheckOutcomeRow>& rows) {
  // Grouped by command alone, so the same command run in several workspaces is judged as one
  // history. The map's order also makes the findings come out sorted by command.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& row : rows) {
    // Dropped before the window is taken, so inconclusive runs neither count as runs nor push
    // older outcomes out of it.
    if (row.outcome == "inconclusive") continue;
    groups[row.command].push_back(row.outcome);
  }
  std::vector<CheckFinding> findings;
  for (const auto& [command, outcomes] : groups) {
    if (auto finding = judge_check(command, outcomes)) findings.push_back(std::move(*finding));
  }
  return findings;
}

Result<std::vector<CheckFinding>> load_check_health(const std::filesystem::path& database_path,
                                                    const std::vector<std::string>& workspaces) {
  auto store = QV_TRY(open_workflow_store(database_path, current_host_epoch()));
  // The order by id is what makes the window in `judge_check` hold the latest outcomes.
  auto query = QV_TRY(store.connection.prepare(
      "SELECT workspace,command,kind,at,outcome FROM check_history WHERE workspace IN (SELECT "
      "value FROM json_each(?1)) ORDER BY id"));
  query.bind(1, json_array_text(workspaces));
  std::vector<CheckOutcomeRow> rows;
  while (QV_TRY(query.step())) rows.push_back({query.column_text(1), query.column_text(4)});
  return check_findings(rows);
}

Result<LessonInputs> load_lesson_tally(const std::filesystem::path& database_path,
                                       const std::vector<std::string>& workspaces,
                                       const std::string& settlement_workspace) {
  auto store = QV_TRY(open_workflow_store(database_path, current_host_epoch()));
  auto& connection = store.connection;
  std::vector<std::pair<std::string, std::string>> ids;
  {
    // The limit applies before quarantined or unreadable runs are skipped, so fewer runs than the
    // limit may be tallied; older ones are not fetched to replace them.
    auto query = QV_TRY(connection.prepare(
        "SELECT id,session FROM runs WHERE workspace IN (SELECT value FROM json_each(?1)) AND "
        "active=0 ORDER BY rowid DESC LIMIT ?2"));
    query.bind(1, json_array_text(workspaces)).bind(2, kLessonRunLimit);
    while (QV_TRY(query.step())) ids.emplace_back(query.column_text(0), query.column_text(1));
  }
  LessonInputs inputs;
  for (const auto& [id, session] : ids) {
    auto quarantined = run_is_quarantined(connection, id);
    // A quarantine state that cannot be read also skips the run, so one bad record does not end
    // the report.
    if (!quarantined || *quarantined) continue;
    auto run = read_finished_run(connection, id, session);
    if (!run || !run->contains("marks") || !(*run)["marks"].is_array()) continue;
    // Fresh for each run, so the tally counts runs and not marks: a pair that appears three times
    // in one run adds 1, and only its first mark is looked at for the time.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& mark : (*run)["marks"]) {
      // `value` yields null for a missing member, so this test also proves that both keys exist;
      // the constant `[]` lookups below require that.
      if (!mark.is_object() || !mark.value("kind", Json()).is_string() ||
          !mark.value("key", Json()).is_string()) {
        continue;
      }
      std::pair<std::string, std::string> pair{mark["kind"].get<std::string>(),
                                               mark["key"].get<std::string>()};
      if (!seen.insert(pair).second) continue;
      auto& entry = inputs.tally[pair];
      ++entry.runs;
      const Json at = mark.value("at", Json());
      // Runs come in row order, not in order of mark time, so the maximum is kept. A missing or
      // negative time leaves `last_at` alone, though the run is still counted.
      if (at.is_number_unsigned()) entry.last_at = std::max(entry.last_at, at.get<std::uint64_t>());
    }
  }
  // Settled ids come from the one settlement workspace, whatever the list above holds. They are
  // returned beside the tally and remove nothing from it here.
  auto settled = QV_TRY(connection.prepare("SELECT id FROM lessons_settled WHERE workspace=?"));
  settled.bind(1, settlement_workspace);
  while (QV_TRY(settled.step())) inputs.settled_ids.insert(settled.column_text(0));
  return inputs;
}

}  // namespace quorvel::workflow::store
