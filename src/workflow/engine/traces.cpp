/*
 * Applies one streamed event to the last attempt, and to one of its branches when the event names
 * a delegation. `apply_execution_trace` checks the target first, so a refused event changes
 * nothing; it then updates the branch, stores the event up to a cap, and refreshes the attempt's
 * own totals. The kind of the event selects the change, and unknown kinds are merely stored.
 */
#include "workflow/engine/traces.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "workflow/engine/step_result.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::engine {
namespace {

const AnyJson kTruncated = {
    {"kind", "truncated"},
    {"message", "Further trace details omitted; final outcome and usage are retained"}};

std::string wrap_up_action(const std::optional<std::string>& trigger) {
  if (trigger == "time") return "Time limit reached; reporting what it has";
  if (trigger == "pool") return "Shared pool reached; reporting what it has";
  if (trigger == "turns") return "Turn limit reached; reporting what it has";
  if (trigger == "answered") return "Question answered; writing the report";
  return "Wrapping up within budget";
}

// Builds a label such as "grep src/a.cpp", preferring the input's path to its pattern and cutting
// the whole at 300 characters.
std::string tool_action(const AnyJson& event) {
  const std::string tool = text_member(event, "tool").value_or("Tool");
  std::string target;
  if (const auto* input = member(event, "input")) {
    target = text_member(*input, "path").value_or(text_member(*input, "pattern").value_or(""));
  }
  return std::string(text::take_chars(fmt::format("{} {}", tool, target), 300));
}

void finish_branch(WorkflowBranch& branch, const AnyJson& event, std::uint64_t now_ms) {
  std::string outcome = text_member(event, "status").value_or("failed");
  // A branch that completed because its budget ran out counts as partial, and only then is the
  // limit recorded. An event without a status counts as failed.
  if (outcome == "completed" && true_member(event, "budgetLimited")) {
    outcome = "partial";
    branch.limit = text_member(event, "limit");
  }
  const std::string text = text_member(event, "text").value_or("");
  branch.status = outcome;
  branch.summary = std::string(text::take_chars(text, 500));
  branch.report = text;
  // A closing event without usage keeps the totals that earlier usage events left.
  if (const auto* usage = member(event, "usage"); usage && !usage->is_null()) branch.usage = *usage;
  branch.ended_at = now_ms;
}

void apply_to_branch(WorkflowBranch& branch, const AnyJson& event, std::uint64_t now_ms) {
  const auto kind = text_member(event, "kind");
  if (!kind) return;
  if (*kind == "execution") {
    branch.status = "running";
    branch.started_at = now_ms;
    branch.action = "Starting investigation";
  } else if (*kind == "request") {
    branch.action = "Reading and reasoning";
  } else if (*kind == "resumed") {
    branch.action = true_member(event, "resumed") ? "Resumed in its own session"
                                                  : "Restarted from its earlier report";
  } else if (*kind == "tool_start") {
    branch.tool_count += 1;
    branch.action = tool_action(event);
  } else if (*kind == "budget_wrap_up") {
    branch.action = wrap_up_action(text_member(event, "trigger"));
  } else if (*kind == "context_window") {
    branch.action = "Continuing in a fresh context window";
  } else if (*kind == "usage") {
    const auto* usage = member(event, "usage");
    // Replaces the earlier figures instead of adding to them, so each event must carry running
    // totals.
    branch.usage = usage ? *usage : AnyJson();
  } else if (*kind == "terminal") {
    finish_branch(branch, event, now_ms);
  }
}

}  // namespace

Result<void> apply_execution_trace(std::vector<WorkflowAttempt>& attempts, const AnyJson& event,
                                   std::uint64_t now_ms) {
  const auto execution = text_member(event, "executionId");
  if (!execution) return fail(std::string(kTraceLacksId));
  if (attempts.empty() || attempts.back().id != *execution || attempts.back().status != "running") {
    return fail(std::string(kTraceInactive));
  }
  auto& attempt = attempts.back();
  const auto delegation = text_member(event, "delegationId");
  if (delegation) {
    // The first branch of that id: a repeated id does not move a later one.
    const auto branch = std::ranges::find(attempt.branches, *delegation, &WorkflowBranch::id);
    if (branch == attempt.branches.end()) return fail(std::string(kUnknownDelegation));
    apply_to_branch(*branch, event, now_ms);
  }
  // With a cap of 500, the 501st event overwrites the last place with the marker and the list
  // stays at 500. The resize also shortens a list that is already longer.
  if (attempt.events.size() >= kMaxTraceEvents) {
    attempt.events.resize(kMaxTraceEvents);
    attempt.events.back() = kTruncated;
  } else {
    attempt.events.push_back(stages::redact_json_strings(event));
  }
  // Null and missing both mean the attempt itself. An id of another type, say the number 7, names
  // no branch above yet isn't undelegated either, so it can't overwrite the attempt's usage.
  const auto* delegated_to = member(event, "delegationId");
  const bool undelegated = !delegated_to || delegated_to->is_null();
  const auto kind = text_member(event, "kind");
  // Runs after the cap and outside it, so usage, denials and the model receipt stay current once
  // details are being dropped.
  if (kind == "usage" && undelegated) {
    const auto* usage = member(event, "usage");
    attempt.usage = usage ? *usage : AnyJson();
  }
  if (kind == "permission_denied") attempt.permission_denied = true;
  if (kind == "execution" && undelegated) {
    auto receipt = json::read<WorkflowModelReceipt>(event.dump());
    // A receipt that can't be read clears the earlier one.
    attempt.resolved = receipt ? std::optional(*receipt) : std::nullopt;
  }
  return ok();
}

}  // namespace quorvel::workflow::engine
