// Run summaries: what the interface lists of a run (its identity, status,
// stage, budgets, each attempt reduced to what a list shows, and the reader
// branches of its research stage consolidated), derived from a run or read
// straight from a stored run or checkpoint without reading objects or
// traces, and written as the fixed JSON view (keys in table order, unset
// extensions left out).
//
// Pure values and functions, except `decode_listed_run`, which reads through
// the caller's connection. Any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/listings.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow {

using OrderedJson = nlohmann::ordered_json;

struct AttemptSummary {
  WorkflowAttempt attempt;  // without prompt, result, receipt, events; branch reports emptied
  std::uint64_t event_count = 0;
  std::optional<std::string> last_event;
};

struct RunSummary {
  std::string id;
  std::string session_id;
  std::string workflow;
  std::string title;
  std::string workspace;
  bool sandbox = false;
  std::string definition_hash;
  WorkflowStatus status = WorkflowStatus::running;
  WorkflowStage stage = WorkflowStage::plan;
  std::optional<std::string> reason;
  std::string route_decision;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t revision = 0;
  std::string goal;
  std::uint64_t route = 0;
  std::uint32_t retries = 0;
  std::uint64_t token_budget = 0;
  std::uint64_t synthesis_reserve_tokens = 0;
  std::uint64_t time_budget_ms = 0;
  std::vector<AttemptSummary> attempts;
  std::vector<WorkflowBranch> readers;
  std::optional<std::string> reader_note;
  std::optional<std::uint64_t> pool_extension;
  std::optional<std::uint64_t> time_extension;
  std::optional<std::string> caveat_level;
  std::optional<std::string> corruption;
};

RunSummary summarize_run_records(WorkflowRun run);

// From a stored run value or checkpoint value, read light; the trace counts
// come from the encoded attempts' trace references.
Result<RunSummary> decode_listed_run(store::Connection& connection, const store::Json& stored);

// A row the store set aside, as the interface lists it.
RunSummary placeholder_summary(const store::ListedRow& row, std::string_view session_id);
// A listed row as a summary: decoded, or the placeholder.
RunSummary listed_row_summary(const store::ListedRow& row, std::string_view session_id);

OrderedJson serialize_run_summary(const RunSummary& summary);
OrderedJson serialize_branch_entry(const WorkflowBranch& branch);
// "[" summaries "," ... "]", compact.
std::string write_run_summaries_json(const std::vector<RunSummary>& summaries);

}  // namespace quorvel::workflow
