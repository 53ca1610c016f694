// The tools a cloud task's agent runs on this machine, as far as they are
// pure: the permission tool's card payload and the reading of the user's
// answer, the questions of the ask-user-question tool and their answer
// text, and the refusals of the names that do not run here.
//
// Threads: any; pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sandbox {

inline constexpr std::string_view kHostCommandRefusal =
    "Host commands are not available in Sandbox. Use the app\u2019s Git controls to apply or "
    "publish reviewed "
    "changes.";
inline constexpr std::string_view kMcpNotOffered =
    "MCP servers run on this computer and are not offered to cloud tasks.";
inline constexpr std::string_view kNoAnswerText =
    "(no answer; no decision or permission was given)";
inline constexpr std::string_view kNoQuestionsAsked = "No questions were asked.";
inline constexpr std::string_view kToolCancelled = "Tool execution was cancelled.";
inline constexpr std::string_view kProjectNotesReadOnly =
    "Shared project notes on this computer are read-only in Sandbox. Use task notes for this cloud "
    "task.";

struct MacToolOutcome {
  std::string text;
  bool is_error = false;
};

// The outcome of a name that runs nowhere here ("host_command", "mcp__…"
// and every name outside the tools).
MacToolOutcome refused_tool(std::string_view name);

// One line of at most 300 UTF-16 units: the first of "command", "path",
// "prompt", "description", "pattern", "query" that is a non-empty string,
// else the input's JSON text; empty for an input that is no object.
std::string summarize_tool_input(const nlohmann::json& input);
std::string clip_summary(std::string_view text);
// The rest after `prefix` (ASCII case ignored), with tabs, line feeds,
// blanks and colons skipped and the rest trimmed; none when it does not match.
std::optional<std::string> strip_answer_prefix(std::string_view answer, std::string_view prefix);

// The signed payload of the permission card for one call.
nlohmann::json permission_payload(std::string_view call_id, const nlohmann::json& arguments);
// The agent named by the arguments, none for the main agent.
std::optional<std::string> permission_agent(const nlohmann::json& arguments);
// {} when the answer allows the call, {"refusal": …} otherwise.
nlohmann::json permission_result(const nlohmann::json& answer, const nlohmann::json& arguments);

struct QuestionAsk {
  std::string id;
  std::string method;  // "select" or "input"
  std::string title;
  std::optional<std::vector<std::string>> options;
  std::string question;
};
std::vector<QuestionAsk> question_asks(std::string_view call_id, const nlohmann::json& arguments);
// The "value" string of a harness answer; none for anything else.
std::optional<std::string> answer_value(const nlohmann::json& answer);
std::string questions_answer_text(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& answered);

}  // namespace quorvel::sandbox
