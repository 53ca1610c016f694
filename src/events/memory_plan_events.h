// What the agent was given and what it publishes about multi-step work:
// "memory_loaded" (the workspace memory handed over at launch), "plan_updated"
// (the whole plan as a checklist) and "next_step_offered" (the closing recap
// card with up to two answers). Plain values: copy and move freely, use from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace quorvel::events {

struct MemoryScopeLoaded {
  // "workspace" or "personal".
  std::string scope;
  std::optional<std::string> revision;
  bool initialized = false;
  bool truncated = false;
  bool operator==(const MemoryScopeLoaded&) const = default;
};

// In the array form only `scope` is required.
constexpr auto json_schema(json::For<MemoryScopeLoaded>) {
  return json::record<MemoryScopeLoaded>(
      "MemoryScopeLoaded", json::required("scope", &MemoryScopeLoaded::scope),
      json::defaulted("revision", &MemoryScopeLoaded::revision),
      json::defaulted("initialized", &MemoryScopeLoaded::initialized),
      json::defaulted("truncated", &MemoryScopeLoaded::truncated));
}

enum class PlanStepStatus { Pending, InProgress, Completed };
inline constexpr std::array<std::string_view, 3> kPlanStepStatusNames = {"pending", "in_progress",
                                                                         "completed"};

// A plain string; no map form.
constexpr auto json_schema(json::For<PlanStepStatus>) {
  return json::string_enum<PlanStepStatus>("PlanStepStatus",
                                           {{PlanStepStatus::Pending, kPlanStepStatusNames[0]},
                                            {PlanStepStatus::InProgress, kPlanStepStatusNames[1]},
                                            {PlanStepStatus::Completed, kPlanStepStatusNames[2]}});
}

struct PlanStep {
  std::string content;
  PlanStepStatus status = PlanStepStatus::Pending;
  bool operator==(const PlanStep&) const = default;
};

constexpr auto json_schema(json::For<PlanStep>) {
  return json::record<PlanStep>("PlanStep", json::required("content", &PlanStep::content),
                                json::required("status", &PlanStep::status));
}

struct NextStepAction {
  std::string label;
  // Sent as the user's next prompt when the button is pressed.
  std::string message;
  bool operator==(const NextStepAction&) const = default;
};

constexpr auto json_schema(json::For<NextStepAction>) {
  return json::record<NextStepAction>("NextStepAction",
                                      json::required("label", &NextStepAction::label),
                                      json::required("message", &NextStepAction::message));
}

namespace payload {

struct MemoryLoaded {
  bool hosted = false;
  bool available = false;
  std::vector<MemoryScopeLoaded> scopes;
  // Why the hosted memory was not loaded ("no_token", "timeout", ...).
  std::optional<std::string> missed;
  std::optional<std::uint64_t> waited_ms;
  bool operator==(const MemoryLoaded&) const = default;
};

struct PlanUpdated {
  std::vector<PlanStep> steps;
  bool operator==(const PlanUpdated&) const = default;
};

struct NextStepOffered {
  std::string recap;
  std::optional<std::string> question;
  std::vector<NextStepAction> actions;
  bool operator==(const NextStepOffered&) const = default;
};

// `missed` and `waitedMs` may be left off the end of the array form.
constexpr auto json_schema(json::For<MemoryLoaded>) {
  return json::record<MemoryLoaded>("MemoryLoaded", json::required("hosted", &MemoryLoaded::hosted),
                                    json::required("available", &MemoryLoaded::available),
                                    json::required("scopes", &MemoryLoaded::scopes),
                                    json::defaulted("missed", &MemoryLoaded::missed),
                                    json::defaulted("waitedMs", &MemoryLoaded::waited_ms));
}

constexpr auto json_schema(json::For<PlanUpdated>) {
  return json::record<PlanUpdated>("PlanUpdated", json::required("steps", &PlanUpdated::steps));
}

constexpr auto json_schema(json::For<NextStepOffered>) {
  return json::record<NextStepOffered>("NextStepOffered",
                                       json::required("recap", &NextStepOffered::recap),
                                       json::optional("question", &NextStepOffered::question),
                                       json::required("actions", &NextStepOffered::actions));
}

}  // namespace payload
}  // namespace quorvel::events
