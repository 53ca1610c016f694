#include "workflow/summaries/run_summary.h"

#include "workflow/store/codec.h"

namespace quorvel::workflow {
namespace {

template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson();
}

// A free value as its text reads back, built without the text.
OrderedJson plain(const AnyJson& value) { return json::to_tree(value); }

AttemptSummary summarize_attempt(WorkflowAttempt attempt) {
  AttemptSummary summary;
  summary.event_count = attempt.events.size();
  if (!attempt.events.empty()) summary.last_event = store::trace_event_kind(&attempt.events.back());
  attempt.prompt.clear();
  attempt.result.reset();
  attempt.receipt = AnyJson();
  attempt.receipt_hash.reset();
  attempt.events.clear();
  attempt.permission_denied = false;
  for (auto& branch : attempt.branches) branch.report.reset();
  summary.attempt = std::move(attempt);
  return summary;
}

// Event figures from the encoded attempts' trace references, by position.
void take_trace_counts(RunSummary& summary, const std::vector<store::Json>& encoded) {
  for (std::size_t i = 0; i < summary.attempts.size() && i < encoded.size(); ++i) {
    const store::Json& events = encoded[i].is_object() && encoded[i].contains("events")
                                    ? encoded[i]["events"]
                                    : store::Json();
    const store::Json count =
        events.is_object() ? events.value("count", store::Json()) : store::Json();
    const store::Json last =
        events.is_object() ? events.value("last", store::Json()) : store::Json();
    summary.attempts[i].event_count = count.is_number_unsigned() ? count.get<std::uint64_t>() : 0;
    summary.attempts[i].last_event =
        last.is_string() ? std::optional(last.get<std::string>()) : std::nullopt;
  }
}

}  // namespace

RunSummary summarize_run_records(WorkflowRun run) {
  RunSummary s;
  s.readers = best_reader_branches(run.attempts);
  for (auto& reader : s.readers) reader.report.reset();
  for (auto& attempt : run.attempts) s.attempts.push_back(summarize_attempt(std::move(attempt)));
  s.id = std::move(run.id);
  s.session_id = std::move(run.session_id);
  s.workflow = std::move(run.workflow);
  s.title = std::move(run.title);
  s.workspace = std::move(run.workspace);
  s.sandbox = run.sandbox;
  s.definition_hash = std::move(run.definition_hash);
  s.status = run.status;
  s.stage = run.stage;
  s.reason = std::move(run.reason);
  s.route_decision = std::move(run.route_decision);
  s.created_at = run.created_at;
  s.updated_at = run.updated_at;
  s.revision = run.revision;
  s.goal = std::move(run.goal);
  s.route = run.route;
  s.retries = run.retries;
  s.token_budget = run.token_budget;
  s.synthesis_reserve_tokens = run.synthesis_reserve_tokens;
  s.time_budget_ms = run.time_budget_ms;
  s.reader_note = std::move(run.reader_note);
  s.pool_extension = run.pool_extension;
  s.time_extension = run.time_extension;
  s.caveat_level = std::move(run.caveat_level);
  return s;
}

Result<RunSummary> decode_listed_run(store::Connection& connection, const store::Json& stored) {
  const auto encoded = QV_TRY(store::run_id_and_attempts(connection, stored));
  store::Json value = stored;
  value["attempts"] = store::Json(encoded);
  WorkflowRun run = QV_TRY(store::hydrate_workflow_run(connection, value, store::ReadForm::light));
  RunSummary summary = summarize_run_records(std::move(run));
  take_trace_counts(summary, encoded);
  return summary;
}

RunSummary placeholder_summary(const store::ListedRow& row, std::string_view session_id) {
  RunSummary s;
  s.id = row.id;
  s.session_id = std::string(session_id);
  s.workflow = "unreadable";
  s.title = "Unreadable workflow";
  s.workspace = row.workspace;
  s.status = row.active ? WorkflowStatus::needs_reconciliation : WorkflowStatus::cancelled;
  s.stage = WorkflowStage::analysis;
  const std::string message = store::unreadable_run_message(row.unreadable_error, row.active);
  s.reason = message;
  s.corruption = message;
  s.created_at = s.updated_at = row.detected_at;
  s.revision = static_cast<std::uint64_t>(std::max<std::int64_t>(row.revision, 0));
  return s;
}

RunSummary listed_row_summary(const store::ListedRow& row, std::string_view session_id) {
  if (!row.run) return placeholder_summary(row, session_id);
  RunSummary summary = summarize_run_records(*row.run);
  take_trace_counts(summary, row.encoded_attempts);
  return summary;
}

OrderedJson serialize_branch_entry(const WorkflowBranch& b) {
  OrderedJson entry{{"id", b.id},
                    {"title", b.title},
                    {"goal", b.goal},
                    {"provider", b.provider},
                    {"model", b.model},
                    {"thinking", or_null(b.thinking)},
                    {"status", b.status},
                    {"tokenBudget", b.token_budget},
                    {"usage", plain(b.usage)},
                    {"action", b.action},
                    {"summary", b.summary},
                    {"report", or_null(b.report)},
                    {"toolCount", b.tool_count},
                    {"startedAt", or_null(b.started_at)},
                    {"endedAt", or_null(b.ended_at)}};
  if (b.session_key) entry["sessionKey"] = *b.session_key;
  if (b.limit) entry["limit"] = *b.limit;
  return entry;
}

namespace {

OrderedJson serialize_attempt_entry(const AttemptSummary& summary) {
  const WorkflowAttempt& a = summary.attempt;
  OrderedJson branches = OrderedJson::array();
  for (const auto& branch : a.branches) branches.push_back(serialize_branch_entry(branch));
  OrderedJson entry{{"branches", std::move(branches)},
                    {"id", a.id},
                    {"stage", stage_word(a.stage)},
                    {"route", a.route},
                    {"status", a.status},
                    {"startedAt", a.started_at},
                    {"endedAt", or_null(a.ended_at)},
                    {"provider", or_null(a.provider)},
                    {"model", or_null(a.model)},
                    {"thinking", or_null(a.thinking)}};
  if (a.fast) entry["fast"] = true;
  entry["resolved"] = a.resolved ? OrderedJson{{"provider", a.resolved->provider},
                                               {"model", a.resolved->model},
                                               {"thinking", or_null(a.resolved->thinking)}}
                                 : OrderedJson();
  entry["usage"] = plain(a.usage);
  entry["artifactHash"] = or_null(a.artifact_hash);
  entry["outputArtifactHash"] = or_null(a.output_artifact_hash);
  entry["parentId"] = or_null(a.parent_id);
  entry["dependencies"] = a.dependencies;
  entry["contractHash"] = or_null(a.contract_hash);
  entry["attemptNumber"] = a.attempt_number;
  entry["eventCount"] = summary.event_count;
  entry["lastEvent"] = or_null(summary.last_event);
  return entry;
}

}  // namespace

OrderedJson serialize_run_summary(const RunSummary& s) {
  OrderedJson attempts = OrderedJson::array();
  for (const auto& attempt : s.attempts) attempts.push_back(serialize_attempt_entry(attempt));
  OrderedJson readers = OrderedJson::array();
  for (const auto& reader : s.readers) readers.push_back(serialize_branch_entry(reader));
  OrderedJson out{{"id", s.id},
                  {"sessionId", s.session_id},
                  {"workflow", s.workflow},
                  {"title", s.title},
                  {"workspace", s.workspace},
                  {"sandbox", s.sandbox},
                  {"definitionHash", s.definition_hash},
                  {"status", status_word(s.status)},
                  {"stage", stage_word(s.stage)},
                  {"reason", or_null(s.reason)},
                  {"routeDecision", s.route_decision},
                  {"createdAt", s.created_at},
                  {"updatedAt", s.updated_at},
                  {"revision", s.revision},
                  {"goal", s.goal},
                  {"route", s.route},
                  {"retries", s.retries},
                  {"tokenBudget", s.token_budget},
                  {"synthesisReserveTokens", s.synthesis_reserve_tokens},
                  {"timeBudgetMs", s.time_budget_ms},
                  {"attempts", std::move(attempts)},
                  {"readers", std::move(readers)},
                  {"readerNote", or_null(s.reader_note)}};
  if (s.pool_extension) out["poolExtension"] = *s.pool_extension;
  if (s.time_extension) out["timeExtension"] = *s.time_extension;
  out["caveatLevel"] = or_null(s.caveat_level);
  out["corruption"] = or_null(s.corruption);
  return out;
}

std::string write_run_summaries_json(const std::vector<RunSummary>& summaries) {
  std::string text = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) text += ",";
    text += serialize_run_summary(summaries[i])
                .dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  return text + "]";
}

}  // namespace quorvel::workflow
