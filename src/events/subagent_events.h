// Work the agent hands off: a one-shot subagent ("subagent_started",
// "subagent_progress", "subagent_completed", linked by `agentId`), an armed
// workflow ("workflow_armed"), and snapshots of the extension's named
// subagents ("subagent_registry") and background jobs ("background_job").
// Strings that the harness restricts (handles, states, lengths) are not
// checked here. Plain values: copy and move freely, use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "events/usage_events.h"

namespace quorvel::events {

// A snapshot of one named subagent ("entry") or a reset of the list.
struct SubagentRegistryEntry {
  std::string kind;
  std::optional<std::string> handle;
  std::optional<std::string> name;
  std::optional<std::string> state;
  bool writing = false;
  std::uint32_t turns = 0;
  std::uint32_t queued = 0;
  std::optional<std::string> activity;
  // None means "unchanged since the handle's previous snapshot".
  std::optional<std::string> last_text;
  std::optional<std::string> error;
  std::optional<std::uint64_t> total_tokens;
  bool operator==(const SubagentRegistryEntry&) const = default;
};

// Only `kind` is required; the array form may stop after any value.
constexpr auto json_schema(json::For<SubagentRegistryEntry>) {
  using Entry = SubagentRegistryEntry;
  return json::record<Entry>(
      "SubagentRegistryEntry", json::required("kind", &Entry::kind),
      json::defaulted("handle", &Entry::handle), json::defaulted("name", &Entry::name),
      json::defaulted("state", &Entry::state), json::defaulted("writing", &Entry::writing),
      json::defaulted("turns", &Entry::turns), json::defaulted("queued", &Entry::queued),
      json::defaulted("activity", &Entry::activity), json::defaulted("lastText", &Entry::last_text),
      json::defaulted("error", &Entry::error),
      json::defaulted("totalTokens", &Entry::total_tokens));
}

// A snapshot of one background job ("entry") or a reset of the list.
struct BackgroundJobEntry {
  std::string kind;
  std::optional<std::string> id;
  std::optional<std::string> call_id;
  std::optional<std::string> tool;
  std::optional<std::string> state;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> tail;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> ended_at;
  bool operator==(const BackgroundJobEntry&) const = default;
};

// Only `kind` is required; the array form may stop after any value.
constexpr auto json_schema(json::For<BackgroundJobEntry>) {
  using Entry = BackgroundJobEntry;
  return json::record<Entry>(
      "BackgroundJobEntry", json::required("kind", &Entry::kind), json::defaulted("id", &Entry::id),
      json::defaulted("callId", &Entry::call_id), json::defaulted("tool", &Entry::tool),
      json::defaulted("state", &Entry::state), json::defaulted("exitCode", &Entry::exit_code),
      json::defaulted("tail", &Entry::tail), json::defaulted("startedAt", &Entry::started_at),
      json::defaulted("endedAt", &Entry::ended_at));
}

namespace payload {

struct SubagentStarted {
  std::string agent_id;
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> prompt;
  bool operator==(const SubagentStarted&) const = default;
};

struct WorkflowArmed {
  std::string workflow;
  // Empty when the harness knows no such workflow.
  std::string root_model;
  std::optional<std::string> session_model;
  bool armed = false;
  bool operator==(const WorkflowArmed&) const = default;
};

struct SubagentProgress {
  std::string agent_id;
  std::optional<std::string> description;
  std::optional<std::string> last_tool;
  std::optional<Usage> usage;
  bool operator==(const SubagentProgress&) const = default;
};

struct SubagentCompleted {
  std::string agent_id;
  // "completed", "failed", or the status that the result's details give.
  std::string status;
  std::optional<std::string> summary;
  std::optional<Usage> usage;
  bool operator==(const SubagentCompleted&) const = default;
};

constexpr auto json_schema(json::For<SubagentStarted>) {
  return json::record<SubagentStarted>("SubagentStarted",
                                       json::required("agentId", &SubagentStarted::agent_id),
                                       json::required("label", &SubagentStarted::label),
                                       json::optional("description", &SubagentStarted::description),
                                       json::optional("prompt", &SubagentStarted::prompt));
}

constexpr auto json_schema(json::For<WorkflowArmed>) {
  return json::record<WorkflowArmed>("WorkflowArmed",
                                     json::required("workflow", &WorkflowArmed::workflow),
                                     json::required("rootModel", &WorkflowArmed::root_model),
                                     json::optional("sessionModel", &WorkflowArmed::session_model),
                                     json::required("armed", &WorkflowArmed::armed));
}

constexpr auto json_schema(json::For<SubagentProgress>) {
  return json::record<SubagentProgress>(
      "SubagentProgress", json::required("agentId", &SubagentProgress::agent_id),
      json::optional("description", &SubagentProgress::description),
      json::optional("lastTool", &SubagentProgress::last_tool),
      json::optional("usage", &SubagentProgress::usage));
}

constexpr auto json_schema(json::For<SubagentCompleted>) {
  return json::record<SubagentCompleted>("SubagentCompleted",
                                         json::required("agentId", &SubagentCompleted::agent_id),
                                         json::required("status", &SubagentCompleted::status),
                                         json::optional("summary", &SubagentCompleted::summary),
                                         json::optional("usage", &SubagentCompleted::usage));
}

using SubagentRegistry = SubagentRegistryEntry;
using BackgroundJob = BackgroundJobEntry;

}  // namespace payload
}  // namespace quorvel::events
