// An attempt: one step a seat took in a run, with the branches of a
// fanned-out step and the model the seat resolved to; and the comparison
// that finds attempts a transition rewrote.
//
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/record_json.h"
#include "workflow/records/words.h"

namespace quorvel::workflow {

// A value kept unchanged; objects are held and written in key order.
using AnyJson = nlohmann::json;

// The most trace events an attempt keeps; the last place then holds a
// truncation marker.
inline constexpr std::size_t kMaxAttemptEvents = 500;

struct WorkflowModelReceipt {
  std::string provider;
  std::string model;
  std::optional<std::string> thinking;
  friend bool operator==(const WorkflowModelReceipt&, const WorkflowModelReceipt&) = default;
};
constexpr auto json_schema(json::For<WorkflowModelReceipt>) {
  using M = WorkflowModelReceipt;
  return json::record<M>("WorkflowModelReceipt", json::required("provider", &M::provider),
                         json::required("model", &M::model),
                         json::optional("thinking", &M::thinking))
      .stored_array_form();
}

struct WorkflowBranch {
  std::string id;
  std::string title;
  std::string goal;
  std::string provider;
  std::string model;
  std::optional<std::string> thinking;
  std::string status;
  std::uint64_t token_budget = 0;
  AnyJson usage;
  std::string action;
  std::string summary;
  std::optional<std::string> report;
  std::uint64_t tool_count = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> ended_at;
  std::optional<std::string> session_key;
  std::optional<std::string> limit;
  friend bool operator==(const WorkflowBranch&, const WorkflowBranch&) = default;
};
constexpr auto json_schema(json::For<WorkflowBranch>) {
  using B = WorkflowBranch;
  return json::record<B>(
             "WorkflowBranch", json::required("id", &B::id), json::required("title", &B::title),
             json::required("goal", &B::goal), json::required("provider", &B::provider),
             json::required("model", &B::model), json::optional("thinking", &B::thinking),
             json::required("status", &B::status), json::required("tokenBudget", &B::token_budget),
             json::defaulted("usage", &B::usage), json::required("action", &B::action),
             json::required("summary", &B::summary), json::optional("report", &B::report),
             json::required("toolCount", &B::tool_count),
             json::optional("startedAt", &B::started_at), json::optional("endedAt", &B::ended_at),
             json::optional("sessionKey", &B::session_key).omit_when_none(),
             json::optional("limit", &B::limit).omit_when_none())
      .stored_array_form();
}

struct WorkflowAttempt {
  std::vector<WorkflowBranch> branches;
  std::string id;
  WorkflowStage stage = WorkflowStage::plan;
  std::uint64_t route = 0;
  std::string status;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> ended_at;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> thinking;
  bool fast = false;
  std::optional<WorkflowModelReceipt> resolved;
  std::string prompt;
  std::optional<std::string> result;
  AnyJson usage;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> output_artifact_hash;
  bool permission_denied = false;
  std::optional<std::string> parent_id;
  std::vector<std::string> dependencies;
  std::optional<std::string> contract_hash;
  std::uint32_t attempt_number = 0;
  std::vector<AnyJson> events;
  std::optional<std::string> receipt_hash;
  AnyJson receipt;
  friend bool operator==(const WorkflowAttempt&, const WorkflowAttempt&) = default;
};
constexpr auto json_schema(json::For<WorkflowAttempt>) {
  using A = WorkflowAttempt;
  return json::record<A>(
             "WorkflowAttempt", json::defaulted("branches", &A::branches),
             json::required("id", &A::id), json::required("stage", &A::stage),
             json::required("route", &A::route), json::required("status", &A::status),
             json::required("startedAt", &A::started_at), json::optional("endedAt", &A::ended_at),
             json::optional("provider", &A::provider), json::optional("model", &A::model),
             json::optional("thinking", &A::thinking),
             json::defaulted("fast", &A::fast).omit_when_default(),
             json::optional("resolved", &A::resolved), json::required("prompt", &A::prompt),
             json::optional("result", &A::result), json::defaulted("usage", &A::usage),
             json::optional("artifactHash", &A::artifact_hash),
             json::optional("outputArtifactHash", &A::output_artifact_hash),
             json::defaulted("permissionDenied", &A::permission_denied),
             json::optional("parentId", &A::parent_id),
             json::defaulted("dependencies", &A::dependencies),
             json::optional("contractHash", &A::contract_hash),
             json::defaulted("attemptNumber", &A::attempt_number),
             json::required("events", &A::events), json::optional("receiptHash", &A::receipt_hash),
             json::defaulted("receipt", &A::receipt))
      .stored_array_form();
}

// Whether an attempt of `attempts` (other than `skip_id`) differs from the
// attempt with the same id in `other_run`'s "attempts"; attempts the other
// record does not hold are no difference. JSON values in the store's form.
bool attempts_differ(std::optional<std::string_view> skip_id, const nlohmann::json& other_run,
                     const nlohmann::json& attempts);

// The readers of a run's research: one result per branch of the last
// research attempt, branches of the research attempts matched by position;
// a branch still without a rank (running) as it is, else the best of that
// position over every research attempt (higher rank, then the longer
// report, then the later attempt).
std::vector<WorkflowBranch> best_reader_branches(const std::vector<WorkflowAttempt>& attempts);

}  // namespace quorvel::workflow
