// The record of one workflow run, as the engine sees it whole: what was
// asked, the definition that runs it, where it stands, every attempt, the
// plan's contracts, the budgets, evidence and readings.
//
// `serialize_workflow_run` gives the record's JSON value (objects in key
// order, the form the store keeps); `decode_workflow_run` reads one back,
// skipping keys it does not know. The store splits the value further before
// writing it (workflow/store/codec.h).
//
// Pure values and functions; any thread. A decoded run belongs to whoever
// decoded it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/attempt.h"
#include "workflow/records/contract.h"
#include "workflow/records/evidence.h"
#include "workflow/records/readings.h"
#include "workflow/records/words.h"

namespace quorvel::workflow {

struct WorkflowRun {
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
  bool analysis = false;
  bool replanning = false;
  bool panel_pending = false;
  bool panel_adjudicating = false;
  bool needs_second_review = false;
  bool second_review_pending = false;
  bool solo = false;
  std::vector<std::string> solo_attempts;
  std::vector<std::string> solo_paths;
  std::optional<std::uint64_t> paused_at;
  std::uint64_t paused_ms = 0;
  std::vector<WorkflowAttempt> attempts;
  std::vector<Contract> contracts;
  std::vector<std::string> evidence_paths;
  // None until a plan is accepted and after admission has taken it; an
  // empty list is a plan whose checkout listed no files.
  std::optional<std::vector<std::string>> coverage_pending;
  std::uint64_t route = 0;
  std::uint32_t retries = 0;
  std::uint64_t token_budget = 0;
  std::uint64_t synthesis_reserve_tokens = 0;
  std::uint64_t time_budget_ms = 0;
  WorkflowSpec spec;
  std::string driver;
  bool adoption_pending = false;
  bool reader_retry_pending = false;
  std::vector<std::string> reader_retry_scope;
  std::optional<std::string> reader_note;
  std::optional<std::uint64_t> pool_extension;
  std::optional<std::uint64_t> time_extension;
  AnyJson baseline;
  AnyJson route_baseline;
  std::optional<std::string> verified;
  std::optional<std::string> critic_risk;
  std::vector<std::string> user_turns;
  std::uint32_t lint_bounces = 0;
  bool lint_replan = false;
  std::optional<Intake> intake;
  std::uint32_t screen_bounces = 0;
  std::optional<std::string> screen_replan;
  std::optional<BlockKind> block_kind;
  std::optional<VerifyReading> verify_reading;
  std::optional<std::string> caveat_level;
  std::vector<std::string> foreign_paths;
  std::vector<std::string> accepted_paths;
  std::vector<AnyJson> baseline_checks;
  std::vector<std::vector<std::string>> post_edit;
  bool classifier_off = false;
  std::vector<FailureMark> marks;
  bool project_checks = false;
  bool deep_checks = false;
  std::vector<std::string> sensors;
  DeepTools deep_tools;
  std::vector<AnyJson> sensor_baseline;
  std::vector<AnyJson> sensor_report;
  std::vector<std::string> advisory;
  std::vector<AnyJson> advisory_report;
  std::vector<std::string> baseline_stops;
  std::vector<std::string> reader_stops;
  std::map<std::string, std::string> sensor_bodies;
  std::optional<SensorReadings> sensor_readings;
  std::vector<TextPair> tests_added;
  RunEvidence evidence;
  AnyJson verified_files;
  std::optional<TriageIssue> issue;
  std::optional<IssueBound> issue_bound;
  std::map<std::string, AnyJson> locked_states;
  friend bool operator==(const WorkflowRun&, const WorkflowRun&) = default;
};

constexpr auto json_schema(json::For<WorkflowRun>) {
  using R = WorkflowRun;
  using json::defaulted;
  using json::optional;
  using json::required;
  return json::record<R>(
             "WorkflowRun", required("id", &R::id), required("sessionId", &R::session_id),
             required("workflow", &R::workflow), required("title", &R::title),
             required("workspace", &R::workspace), required("sandbox", &R::sandbox),
             required("definitionHash", &R::definition_hash), required("status", &R::status),
             required("stage", &R::stage), optional("reason", &R::reason).required_in_array_form(),
             defaulted("routeDecision", &R::route_decision), required("createdAt", &R::created_at),
             required("updatedAt", &R::updated_at), required("revision", &R::revision),
             required("goal", &R::goal), defaulted("analysis", &R::analysis),
             defaulted("replanning", &R::replanning), defaulted("panelPending", &R::panel_pending),
             defaulted("panelAdjudicating", &R::panel_adjudicating),
             defaulted("needsSecondReview", &R::needs_second_review),
             defaulted("secondReviewPending", &R::second_review_pending),
             defaulted("solo", &R::solo), defaulted("soloAttempts", &R::solo_attempts),
             defaulted("soloPaths", &R::solo_paths), optional("pausedAt", &R::paused_at),
             defaulted("pausedMs", &R::paused_ms), required("attempts", &R::attempts),
             required("contracts", &R::contracts), defaulted("evidencePaths", &R::evidence_paths),
             optional("coveragePending", &R::coverage_pending).required_in_array_form(),
             required("route", &R::route).word_size(), required("retries", &R::retries),
             required("tokenBudget", &R::token_budget),
             defaulted("synthesisReserveTokens", &R::synthesis_reserve_tokens),
             required("timeBudgetMs", &R::time_budget_ms), required("spec", &R::spec),
             defaulted("driver", &R::driver), defaulted("adoptionPending", &R::adoption_pending),
             defaulted("readerRetryPending", &R::reader_retry_pending),
             defaulted("readerRetryScope", &R::reader_retry_scope),
             optional("readerNote", &R::reader_note),
             optional("poolExtension", &R::pool_extension).omit_when_none(),
             optional("timeExtension", &R::time_extension).omit_when_none(),
             defaulted("baseline", &R::baseline), defaulted("routeBaseline", &R::route_baseline),
             optional("verified", &R::verified).required_in_array_form(),
             optional("criticRisk", &R::critic_risk).required_in_array_form(),
             defaulted("userTurns", &R::user_turns), defaulted("lintBounces", &R::lint_bounces),
             defaulted("lintReplan", &R::lint_replan), optional("intake", &R::intake),
             defaulted("screenBounces", &R::screen_bounces),
             optional("screenReplan", &R::screen_replan), optional("blockKind", &R::block_kind),
             optional("verifyReading", &R::verify_reading),
             optional("caveatLevel", &R::caveat_level),
             defaulted("foreignPaths", &R::foreign_paths),
             defaulted("acceptedPaths", &R::accepted_paths),
             defaulted("baselineChecks", &R::baseline_checks), defaulted("postEdit", &R::post_edit),
             defaulted("classifierOff", &R::classifier_off), defaulted("marks", &R::marks),
             defaulted("projectChecks", &R::project_checks),
             defaulted("deepChecks", &R::deep_checks), defaulted("sensors", &R::sensors),
             defaulted("deepTools", &R::deep_tools),
             defaulted("sensorBaseline", &R::sensor_baseline),
             defaulted("sensorReport", &R::sensor_report), defaulted("advisory", &R::advisory),
             defaulted("advisoryReport", &R::advisory_report),
             defaulted("baselineStops", &R::baseline_stops),
             defaulted("readerStops", &R::reader_stops),
             defaulted("sensorBodies", &R::sensor_bodies),
             optional("sensorReadings", &R::sensor_readings),
             defaulted("testsAdded", &R::tests_added),
             defaulted("evidence", &R::evidence).omit_when_default(),
             defaulted("verifiedFiles", &R::verified_files).omit_when_default(),
             optional("issue", &R::issue).omit_when_none(),
             optional("issueBound", &R::issue_bound).omit_when_none(),
             defaulted("lockedStates", &R::locked_states).omit_when_default())
      .stored_array_form();
}

inline constexpr std::string_view kReadingNotFinite =
    "A workflow reading is not a finite number, so the run cannot be written";

// The record's JSON value (objects in key order). Fails only when a reading
// is not finite: JSON has no form for it, and null would make the run
// unreadable.
Result<nlohmann::json> serialize_workflow_run(const WorkflowRun& run);
// The record's compact text in declared key order.
Result<std::string> write_workflow_run_text(const WorkflowRun& run);

// Reads a stored run's value; the sentence of a failure is the reader's,
// without a position ("missing field `contracts`").
Result<WorkflowRun> decode_workflow_run(const nlohmann::json& value);
// Reads a run from its text; a failure carries the position ("missing field
// `contracts` at line 1 column 2").
Result<WorkflowRun> decode_workflow_run_text(std::string_view text);

Result<nlohmann::json> attempt_to_json(const WorkflowAttempt& attempt);
Result<WorkflowAttempt> decode_workflow_attempt(const nlohmann::json& value);

// The last attempt when its status is "running".
const WorkflowAttempt* running_attempt(const WorkflowRun& run);

}  // namespace quorvel::workflow
