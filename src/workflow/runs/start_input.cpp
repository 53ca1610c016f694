/*
 * Decodes a start request into a StartInput and words the refusals that follow from the request
 * and the workflow list alone. decode_start_input takes the object or the positional form and
 * passes each value to read_field, which checks its type; the first bad value ends the decoding.
 * When decoding fails, start_decoding_refusal looks at the raw JSON again to choose the sentence
 * for the user. The remaining functions work on decoded values and hold no state.
 */
#include "workflow/runs/start_input.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "workflow/stages/preflight.h"

namespace quorvel::workflow {
namespace {

using Json = nlohmann::json;

// The order matters twice: it maps array positions to fields, and it fixes which bad field of an
// object is reported first.
constexpr std::array<std::string_view, 6> kFields = {
    "workflow", "goal", "hard", "analysis", "investigationRequest", "issue"};

// The key must be one of kFields, because anything not matched above the end is read as the issue.
// Null counts as left out for workflow, investigationRequest and issue, but is refused for goal,
// hard and analysis, which have to carry their own type.
Result<void> read_field(std::string_view key, const Json& value, StartInput& out) {
  if (key == "workflow") {
    if (value.is_null()) return ok();
    if (!value.is_string()) return fail("workflow must be text");
    const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
    // Blank text gives the default name, which keeps the workflow name nonempty.
    out.workflow = trimmed.empty() ? std::string("default") : std::string(trimmed);
    return ok();
  }
  if (key == "goal") {
    if (!value.is_string()) return fail("goal must be text");
    out.goal = value.get<std::string>();
    return ok();
  }
  if (key == "hard" || key == "analysis") {
    if (!value.is_boolean()) return fail(fmt::format("{} must be a boolean", key));
    (key == "hard" ? out.hard : out.analysis) = value.get<bool>();
    return ok();
  }
  if (key == "investigationRequest") {
    if (value.is_null()) return ok();
    if (!value.is_string()) return fail("investigationRequest must be text");
    out.investigation_request = value.get<std::string>();
    return ok();
  }
  if (value.is_null()) return ok();
  // The member is written back to text because this reader parses text; its failure becomes the
  // failure of the whole start.
  out.issue = QV_TRY(json::read<TriageIssue>(value.dump()));
  return ok();
}

}  // namespace

Result<StartInput> decode_start_input(const Json& value) {
  StartInput start;
  if (value.is_object()) {
    // Unknown keys are refused before any value is read, so a misspelled key is reported even when
    // another field has a bad value.
    for (const auto& [key, member] : value.items()) {
      if (std::find(kFields.begin(), kFields.end(), key) == kFields.end()) {
        return fail(fmt::format("unknown field `{}`", key));
      }
    }
    if (!value.contains("goal")) return fail("missing field `goal`");
    for (const auto key : kFields) {
      if (const auto found = value.find(key); found != value.end()) {
        QV_TRY_VOID(read_field(key, *found, start));
      }
    }
    return start;
  }
  if (value.is_array()) {
    // Goal is the second position, so a shorter array cannot hold it. For example, [null, "Fix
    // login"] passes: the null keeps workflow at "default", the second element becomes the goal,
    // and the other fields keep their defaults.
    if (value.size() < 2) return fail("missing field `goal`");
    if (value.size() > kFields.size()) return fail("too many elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      QV_TRY_VOID(read_field(kFields[i], value[i], start));
    }
    return start;
  }
  return fail("a start is an object");
}

// A nonblank text goal means that something else in the request was wrong, so {"goal":"x","foo":1}
// gets the sentence listing what a start takes. A missing, blank or non-text goal, or a start that
// is not an object, gets the one asking for a goal.
std::string_view start_decoding_refusal(const Json& start) {
  if (start.is_object()) {
    const auto goal = start.find("goal");
    if (goal != start.end() && goal->is_string() &&
        !text::trim(goal->get_ref<const std::string&>()).empty()) {
      return kStartTakesGoal;
    }
  }
  return kStartNeedsGoal;
}

// Refuses only when writes are allowed, the start is not a command, analysis is set and the
// investigation request is absent or blank. Changing any one of the four lets the start through.
std::optional<std::string> refuse_unrequested_analysis(const StartInput& start,
                                                       bool entry_is_command, bool writes_allowed) {
  const bool asked =
      start.investigation_request && !text::trim(*start.investigation_request).empty();
  if (writes_allowed && !entry_is_command && start.analysis && !asked) {
    return std::string(kUnrequestedAnalysis);
  }
  return std::nullopt;
}

// The pointer refers into the caller's vector and is valid only while that vector is alive and
// unmodified. Null means that no workflow has the name.
const WorkflowSpec* find_workflow_by_name(const std::vector<WorkflowSpec>& workflows,
                                          std::string_view name) {
  for (const auto& workflow : workflows) {
    if (workflow.name == name) return &workflow;
  }
  return nullptr;
}

// Ties the built-in triage workflow and issues to each other: triage needs an issue, a command
// entry and no analysis, and every other workflow refuses an issue.
std::optional<std::string> check_issue_workflow(const WorkflowSpec& definition, bool has_issue,
                                                bool analysis, bool entry_is_command) {
  if (stages::is_builtin_triage_workflow(definition)) {
    if (!has_issue) {
      return fmt::format("The {} workflow starts from Issues, with the issue it works.",
                         definition.title);
    }
    if (!entry_is_command || analysis) return "An issue run starts from Issues, as a change.";
    return std::nullopt;
  }
  if (has_issue) return "Only the triage workflow works an issue.";
  return std::nullopt;
}

std::string describe_missing_workflow(std::string_view name,
                                      const std::vector<WorkflowSpec>& workflows) {
  if (workflows.empty()) {
    return fmt::format(
        "There is no workflow named \"{}\" that can start, and no workflow can start now: turn "
        "one on in Workflows and sign in to its models in Settings \xE2\x86\x92 Model providers.",
        name);
  }
  std::string names;
  for (const auto& workflow : workflows) {
    // Left out of the suggestions because check_issue_workflow refuses it without an issue.
    if (stages::is_builtin_triage_workflow(workflow)) continue;
    if (!names.empty()) names += ", ";
    names += workflow.name;
  }
  return fmt::format(
      "There is no workflow named \"{}\" that can start. The workflows that can start are: {}. "
      "Leave workflow out to run the default workflow.",
      name, names);
}

}  // namespace quorvel::workflow
