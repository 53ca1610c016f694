// Control of the extension's named subagents and background jobs from the
// host: the control object is checked, given a fresh "requestId", sent to
// `pi` as a prompt made of one of the extension's slash commands
// ("/quorvel-subagent {json}", "/quorvel-background {json}"), and the caller
// waits for the extension's signed "subagent_control_result" notice, which
// the extension-request router hands to the waiter registered under that id.
//
// Threads: any. The process-wide waiter table is guarded by one mutex, held
// only to insert, take out or complete one entry; `send_subagent_control`
// blocks its caller for the prompt's acknowledgement and the answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "harness/pi/rpc.h"
#include "harness/pi_connection.h"

namespace quorvel::harness {

inline constexpr std::chrono::seconds kSubagentControlAnswerLimit{10};
inline constexpr std::string_view kControlNotAnswered = "The subagent control was not answered";
inline constexpr std::string_view kControlRefused = "The subagent control was refused";
inline constexpr std::string_view kNotNamedCall = "That call is not one quorvel can name";
inline constexpr std::string_view kNotIssuedJob =
    "That background job id is not one quorvel issued";
inline constexpr std::string_view kNotBackgroundControl =
    "That background control is not one quorvel sends";
inline constexpr std::string_view kNotSubagentControl =
    "That subagent control is not one quorvel sends";
inline constexpr std::string_view kNotIssuedHandle =
    "That subagent handle is not one quorvel issued";
inline constexpr std::string_view kNoSubagentMessage = "Write the subagent a message first";
inline constexpr std::string_view kBadSubagentName =
    "A subagent name is one line of 1 to 64 characters";
inline constexpr std::string_view kCloudHasNoSubagents =
    "Named subagents run in local tasks; a cloud task's agent does not offer them";
inline constexpr std::string_view kTaskNotRunning = "This task is not running right now.";
inline constexpr std::string_view kSettingsNotApplied =
    "Your model, effort, Fast or permission change has not applied to this session yet, and its "
    "subagents still run under the old settings, so this was not sent. To steer this subagent, "
    "switch back to the settings the session runs under. Applying the change restarts the "
    "session, which ends its subagents.";

using ControlValidator = std::function<Result<std::string>(const pi::JsonValue& control)>;

// The prompt texts, or the validator's sentence.
Result<std::string> background_control_text(const pi::JsonValue& control);
Result<std::string> subagent_control_text(const pi::JsonValue& control);

struct SubagentControlLimits {
  std::chrono::milliseconds acknowledgement = pi::kDefaultRequestLimit;
  std::chrono::milliseconds answer = kSubagentControlAnswerLimit;
};

Result<void> send_subagent_control(const PiConnection& connection, pi::JsonValue control,
                                   const ControlValidator& validate,
                                   SubagentControlLimits limits = {});

// Hands the extension's outcome to the waiter of `request_id`; false when no
// waiter is registered under it (late, or never asked).
bool complete_subagent_waiter(std::string_view request_id, Result<void> outcome);
void drop_subagent_waiter(std::string_view request_id);

// The settings a session's agent runs with, as the session compares them.
struct AgentSettings {
  std::string model;
  std::optional<std::string> effort;
  std::string permission_mode;
  bool fast = false;
  bool operator==(const AgentSettings&) const = default;
};

// What the session area knows of a session for a named-subagent control.
struct SubagentTarget {
  bool cloud = false;
  // The session row's settings, when it has a row.
  std::optional<AgentSettings> row_settings;
  // The running agent's connection and start settings; null when none runs.
  std::shared_ptr<PiConnection> connection;
  AgentSettings running;
};

// Stop, steer, follow up or rename a named subagent. Steer and follow-up
// are refused when the settings the user sees (`expected`, else the row's)
// differ from those the running agent was started with.
Result<void> control_named_subagent(const SubagentTarget& target, pi::JsonValue control,
                                    const std::optional<AgentSettings>& expected,
                                    SubagentControlLimits limits = {});

}  // namespace quorvel::harness
