// The events around a turn: "turn_started" (with the agent's `SessionInfo`),
// "turn_completed" (status, final text, usage, snapshot, sign-in failure),
// "turn_outcome" (the intake classifier's reading), "host_notice" and
// "sign_in_notice", with their records and enumerations. Plain values: copy
// and move freely, use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "events/schema_kit.h"
#include "events/usage_events.h"

namespace quorvel::events {

// One MCP server as the agent reports it (not the "mcp.json" entry).
struct McpServer {
  std::string name;
  std::string status;
  bool operator==(const McpServer&) const = default;
};

constexpr auto json_schema(json::For<McpServer>) {
  return json::record<McpServer>("McpServer", json::required("name", &McpServer::name),
                                 json::required("status", &McpServer::status));
}

enum class ApprovalPolicy { Default, Plan, Manual, AcceptEdits, Auto, DontAsk, BypassPermissions };
inline constexpr std::array<std::string_view, 7> kApprovalPolicyNames = {
    "default", "plan", "manual", "acceptEdits", "auto", "dontAsk", "bypassPermissions"};

constexpr auto json_schema(json::For<ApprovalPolicy>) {
  return schema::unit_enum<ApprovalPolicy>(kApprovalPolicyNames);
}

struct Settings {
  std::optional<std::string> model;
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<std::string> sandbox;
  std::vector<std::string> writable_roots;
  std::optional<bool> network_access;
  std::optional<std::string> fast_mode;
  bool operator==(const Settings&) const = default;
};

// Every key may be left off the end of the array form.
constexpr auto json_schema(json::For<Settings>) {
  return json::record<Settings>("Settings", json::defaulted("model", &Settings::model),
                                json::defaulted("approvalPolicy", &Settings::approval_policy),
                                json::defaulted("sandbox", &Settings::sandbox),
                                json::defaulted("writableRoots", &Settings::writable_roots),
                                json::defaulted("networkAccess", &Settings::network_access),
                                json::defaulted("fastMode", &Settings::fast_mode));
}

// The session's agent at the start of a turn; the harness fills only `model`.
struct SessionInfo {
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> harness_version;
  std::vector<std::string> tools;
  std::vector<McpServer> mcp_servers;
  std::vector<std::string> subagent_types;
  std::optional<Settings> settings;
  bool operator==(const SessionInfo&) const = default;
};

constexpr auto json_schema(json::For<SessionInfo>) {
  return json::record<SessionInfo>("SessionInfo", json::defaulted("cwd", &SessionInfo::cwd),
                                   json::defaulted("model", &SessionInfo::model),
                                   json::defaulted("harnessVersion", &SessionInfo::harness_version),
                                   json::defaulted("tools", &SessionInfo::tools),
                                   json::defaulted("mcpServers", &SessionInfo::mcp_servers),
                                   json::defaulted("subagentTypes", &SessionInfo::subagent_types),
                                   json::defaulted("settings", &SessionInfo::settings));
}

enum class TurnStatus { Success, Error };
inline constexpr std::array<std::string_view, 2> kTurnStatusNames = {"success", "error"};

enum class SignInCause { Expired, Missing, Unreachable, Limit, Restored };
inline constexpr std::array<std::string_view, 5> kSignInCauseNames = {
    "expired", "missing", "unreachable", "limit", "restored"};

// Exact, case-sensitive match of one of the five names, else the reader's
// "unknown variant `{}`, expected one of ..." error.
inline Result<SignInCause> sign_in_cause_variant(std::string_view name) {
  return schema::enum_variant<SignInCause>(kSignInCauseNames, name);
}

constexpr auto json_schema(json::For<TurnStatus>) {
  return schema::unit_enum<TurnStatus>(kTurnStatusNames);
}
constexpr auto json_schema(json::For<SignInCause>) {
  return schema::unit_enum<SignInCause>(kSignInCauseNames);
}

// A provider sign-in and what is wrong with it.
struct TurnSignIn {
  std::string provider;
  std::string label;
  SignInCause cause = SignInCause::Expired;
  bool operator==(const TurnSignIn&) const = default;
};

constexpr auto json_schema(json::For<TurnSignIn>) {
  return json::record<TurnSignIn>("TurnSignIn", json::required("provider", &TurnSignIn::provider),
                                  json::required("label", &TurnSignIn::label),
                                  json::required("cause", &TurnSignIn::cause));
}

namespace payload {

using TurnStarted = SessionInfo;

struct TurnCompleted {
  TurnStatus status = TurnStatus::Success;
  std::optional<std::string> stop_reason;
  std::optional<std::string> final_text;
  std::optional<Usage> usage;
  std::optional<std::uint64_t> duration_ms;
  // The snapshot of the working tree at the turn's end.
  std::optional<std::string> head;
  bool auth_failed = false;
  std::optional<TurnSignIn> sign_in;
  bool operator==(const TurnCompleted&) const = default;
};

struct TurnOutcome {
  // "done", "needs_you", "could_not", "partial", "asked"; any string is kept.
  std::string kind;
  double confidence = 0;
  bool operator==(const TurnOutcome&) const = default;
};

struct HostNotice {
  std::string text;
  bool operator==(const HostNotice&) const = default;
};

struct SignInNotice {
  std::string provider;
  std::string label;
  SignInCause cause = SignInCause::Expired;
  bool operator==(const SignInNotice&) const = default;
};

// In the array form the first five values must be there; `head`,
// `authFailed` and `signIn` may be left off the end.
constexpr auto json_schema(json::For<TurnCompleted>) {
  return json::record<TurnCompleted>(
      "TurnCompleted", json::required("status", &TurnCompleted::status),
      json::optional("stopReason", &TurnCompleted::stop_reason),
      json::optional("finalText", &TurnCompleted::final_text),
      json::optional("usage", &TurnCompleted::usage),
      json::optional("durationMs", &TurnCompleted::duration_ms),
      json::defaulted("head", &TurnCompleted::head),
      json::defaulted("authFailed", &TurnCompleted::auth_failed),
      json::defaulted("signIn", &TurnCompleted::sign_in).omit_when_none());
}

constexpr auto json_schema(json::For<TurnOutcome>) {
  return json::record<TurnOutcome>("TurnOutcome", json::required("kind", &TurnOutcome::kind),
                                   json::required("confidence", &TurnOutcome::confidence));
}

constexpr auto json_schema(json::For<HostNotice>) {
  return json::record<HostNotice>("HostNotice", json::required("text", &HostNotice::text));
}

constexpr auto json_schema(json::For<SignInNotice>) {
  return json::record<SignInNotice>(
      "SignInNotice", json::required("provider", &SignInNotice::provider),
      json::required("label", &SignInNotice::label), json::required("cause", &SignInNotice::cause));
}

}  // namespace payload
}  // namespace quorvel::events
