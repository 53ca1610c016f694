// The dialogs the agent opens for the user: "permission_requested" (a
// permission card), "questions_asked" and "permission_decided" (either kind
// settled), linked by `requestId`. The two that open a dialog are live only
// (never appended by this system's writers); the decision is appended, so
// the transcript keeps what was allowed or denied. All are read wherever
// they occur. Plain values: copy and move freely, use from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "events/json_value.h"
#include "events/schema_kit.h"

namespace quorvel::events {

// Declaration order is also the order of a card's buttons.
enum class PermissionOptionKind {
  Once,
  SessionRule,
  AlwaysRule,
  AlwaysDirectory,
  SwitchMode,
  Deny
};
// Names stand in enumerator order: SessionRule has value 1 and its name is at index 1. A new
// enumerator needs its name at the same position and a larger array size; too few names would
// leave empty strings at the end without a compile error.
inline constexpr std::array<std::string_view, 6> kPermissionOptionKindNames = {
    "once", "session_rule", "always_rule", "always_directory", "switch_mode", "deny"};

enum class PermissionBehavior { Allow, Deny };
// Same positional rule as above: Allow is 0 and "allow", Deny is 1 and "deny".
inline constexpr std::array<std::string_view, 2> kPermissionBehaviorNames = {"allow", "deny"};

// json::For carries only a type, and the overload taking it supplies that type's schema. Standing
// in the same namespace as the enum lets argument-dependent lookup find it.
constexpr auto json_schema(json::For<PermissionOptionKind>) {
  return schema::unit_enum<PermissionOptionKind>(kPermissionOptionKindNames, "unit variant");
}
constexpr auto json_schema(json::For<PermissionBehavior>) {
  return schema::unit_enum<PermissionBehavior>(kPermissionBehaviorNames, "unit variant");
}

// One button of a permission card. Kind and behavior are separate values and nothing here derives
// one from the other: code that builds a deny button must set both, since setting only kind to
// Deny leaves behavior at Allow.
struct PermissionOption {
  std::string id;
  std::string label;
  PermissionOptionKind kind = PermissionOptionKind::Once;
  PermissionBehavior behavior = PermissionBehavior::Allow;
  bool operator==(const PermissionOption&) const = default;
};

// All four keys are required, so the defaults in the struct matter only for options built in code,
// not for ones read from JSON.
constexpr auto json_schema(json::For<PermissionOption>) {
  return json::record<PermissionOption>("PermissionOption",
                                        json::required("id", &PermissionOption::id),
                                        json::required("label", &PermissionOption::label),
                                        json::required("kind", &PermissionOption::kind),
                                        json::required("behavior", &PermissionOption::behavior));
}

// Only the label must be present; a choice without description or preview is complete.
struct QuestionOption {
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> preview;
  bool operator==(const QuestionOption&) const = default;
};

constexpr auto json_schema(json::For<QuestionOption>) {
  return json::record<QuestionOption>("QuestionOption",
                                      json::required("label", &QuestionOption::label),
                                      json::optional("description", &QuestionOption::description),
                                      json::optional("preview", &QuestionOption::preview));
}

// One question of a dialog. The two flags start as false in code, yet their keys are required in
// JSON, so a reader never has to assume them.
struct Question {
  std::string question;
  std::optional<std::string> header;
  bool multi_select = false;
  // The key must be present, but the list itself may be empty as far as this type is concerned.
  std::vector<QuestionOption> options;
  bool free_text = false;
  bool operator==(const Question&) const = default;
};

constexpr auto json_schema(json::For<Question>) {
  return json::record<Question>("Question", json::required("question", &Question::question),
                                json::optional("header", &Question::header),
                                json::required("multiSelect", &Question::multi_select),
                                json::required("options", &Question::options),
                                json::required("freeText", &Question::free_text));
}

namespace payload {

// Carries everything a card needs in one event. The request id is what a later decision repeats,
// while the tool use id names the call being asked about.
struct PermissionRequested {
  std::string request_id;
  std::string tool_use_id;
  std::string tool_name;
  std::optional<std::string> display_name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  // The call's arguments; null is a value.
  JsonValue input;
  std::optional<std::string> blocked_path;
  std::optional<std::string> decision_reason;
  std::optional<std::string> decision_reason_type;
  std::optional<std::string> agent_id;
  std::vector<PermissionOption> options;
  // Compares every member, including the arguments and the options in their order. JsonValue must
  // stay comparable, or this operator becomes deleted.
  bool operator==(const PermissionRequested&) const = default;
};

// Several questions share one request id, so a decision with that id settles the dialog as a whole
// rather than a single question.
struct QuestionsAsked {
  std::string request_id;
  std::string tool_use_id;
  std::vector<Question> questions;
  bool operator==(const QuestionsAsked&) const = default;
};

// Closes either kind of dialog. Since the opening events are not kept in the transcript, the
// decision carries its own label text: an option id would have nothing to refer to there.
struct PermissionDecided {
  std::string request_id;
  std::string tool_use_id;
  // Starts as Deny, unlike PermissionOption, so a decision built without an explicit behavior does
  // not read as an approval.
  PermissionBehavior behavior = PermissionBehavior::Deny;
  std::string label;
  // Settled by the harness itself rather than by the user.
  bool automatic = false;
  bool operator==(const PermissionDecided&) const = default;
};

constexpr auto json_schema(json::For<PermissionRequested>) {
  using Kind = PermissionRequested;
  // The input key is required even though its value may be null: an absent key and a null argument
  // are different cases. Names and explanations for display are optional, so a request with only
  // ids, tool name, input and options can still be read.
  return json::record<Kind>(
      "PermissionRequested", json::required("requestId", &Kind::request_id),
      json::required("toolUseId", &Kind::tool_use_id), json::required("toolName", &Kind::tool_name),
      json::optional("displayName", &Kind::display_name), json::optional("title", &Kind::title),
      json::optional("description", &Kind::description), json::required("input", &Kind::input),
      json::optional("blockedPath", &Kind::blocked_path),
      json::optional("decisionReason", &Kind::decision_reason),
      json::optional("decisionReasonType", &Kind::decision_reason_type),
      json::optional("agentId", &Kind::agent_id), json::required("options", &Kind::options));
}

constexpr auto json_schema(json::For<QuestionsAsked>) {
  return json::record<QuestionsAsked>("QuestionsAsked",
                                      json::required("requestId", &QuestionsAsked::request_id),
                                      json::required("toolUseId", &QuestionsAsked::tool_use_id),
                                      json::required("questions", &QuestionsAsked::questions));
}

// Only the automatic flag may be missing, and it then reads as false, that is, as settled by the
// user. The other four keys have no fallback, so a record without a behavior is refused rather
// than taken as Deny.
constexpr auto json_schema(json::For<PermissionDecided>) {
  return json::record<PermissionDecided>(
      "PermissionDecided", json::required("requestId", &PermissionDecided::request_id),
      json::required("toolUseId", &PermissionDecided::tool_use_id),
      json::required("behavior", &PermissionDecided::behavior),
      json::required("label", &PermissionDecided::label),
      json::defaulted("automatic", &PermissionDecided::automatic));
}

}  // namespace payload
}  // namespace quorvel::events
