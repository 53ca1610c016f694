/*
 * Turns the JSON arguments of an agent's tool call into what the user is shown, and the user's
 * reply back into what the agent is told. For a permission call, `permission_payload` builds the
 * card and `permission_result` reads the reply; for questions, `question_asks` makes the asks and
 * `questions_answer_text` joins the replies. Nothing is kept between calls, and a field that is
 * missing or of the wrong type falls back to a default or is skipped.
 */
#include "sandbox/agent/mac_tools.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"

namespace quorvel::sandbox {
namespace {

using nlohmann::json;

constexpr std::size_t kSummaryUnits = 300;

// The pointer leads into `object`, so it is valid only while that value lives unchanged. A key
// that holds JSON null still yields a pointer; an absent key or a non-object gives nullptr.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

// The exact name is tested first, then the prefix, and other names fall to the last line, so the
// outcome is an error in each case. "mcp__docs__find" gives "mcp__docs__find is not offered here:
// " and the MCP text.
MacToolOutcome refused_tool(std::string_view name) {
  if (name == "host_command") return {std::string(kHostCommandRefusal), true};
  if (name.starts_with("mcp__"))
    return {fmt::format("{} is not offered here: {}", name, kMcpNotOffered), true};
  return {fmt::format("{} does not run on the reader's computer.", name), true};
}

std::string clip_summary(std::string_view text) {
  if (text::count_utf16(text) <= kSummaryUnits) return std::string(text);
  return std::string(text::take_chars(text, kSummaryUnits)) + "\u2026";
}

std::string summarize_tool_input(const json& input) {
  if (!input.is_object()) return {};
  // The order ranks the keys: {"path": "a.txt", "description": "Read it"} gives "a.txt". An empty
  // or non-string value is passed over, so {"command": ""} ends as its own JSON text.
  for (auto key : {"command", "path", "prompt", "description", "pattern", "query"}) {
    if (auto value = string_member(input, key); value && !value->empty())
      return clip_summary(*value);
  }
  return clip_summary(input.dump());
}

// A bare prefix gives an empty string rather than none, which lets `permission_result` tell "deny"
// from "deny: too risky" (rest "too risky").
std::optional<std::string> strip_answer_prefix(std::string_view answer, std::string_view prefix) {
  if (answer.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(answer[i]) != ascii_lower(prefix[i])) return std::nullopt;
  }
  auto rest = answer.substr(prefix.size());
  while (!rest.empty() && (rest[0] == '\t' || rest[0] == '\n' || rest[0] == ' ' || rest[0] == ':'))
    rest.remove_prefix(1);
  return std::string(text::trim(rest));
}

std::optional<std::string> permission_agent(const json& arguments) {
  auto agent = string_member(arguments, "agent");
  if (!agent || agent->empty()) return std::nullopt;
  return agent;
}

json permission_payload(std::string_view call_id, const json& arguments) {
  const auto* input = member(arguments, "input");
  const json tool_input = input ? *input : json(nullptr);
  const auto agent = permission_agent(arguments);
  json label = nullptr;
  // The label falls back to the agent's own name and stays null for the main agent, even when
  // "agentLabel" is given.
  if (agent) label = string_member(arguments, "agentLabel").value_or(*agent);
  return json{{"quorvel", "permission"},
              {"v", 1},
              {"tool", string_member(arguments, "tool").value_or("")},
              {"input", tool_input},
              {"cwd", "/workspace"},
              {"mode", "bypassPermissions"},
              {"agent", agent ? json(*agent) : json(nullptr)},
              {"agentLabel", label},
              {"callId", std::string(call_id)},
              {"summary", summarize_tool_input(tool_input)}};
}

// Only a reply that starts with "allow:" lets the call run; one that fits no form is a refusal.
// "allow" without the colon is refused, "blocked: policy" passes on just "policy", and "deny: too
// risky" for bash becomes "The user did not allow bash. They said: too risky".
json permission_result(const json& answer, const json& arguments) {
  const auto tool = string_member(arguments, "tool").value_or("");
  const auto value = answer_value(answer);
  if (!value) return json{{"refusal", kToolCancelled}};
  const auto text = std::string(text::trim(*value));
  if (text.size() >= 6 && strip_answer_prefix(text.substr(0, 6), "allow:")) return json::object();
  if (auto rest = strip_answer_prefix(text, "blocked"); rest && !rest->empty())
    return json{{"refusal", *rest}};
  if (auto rest = strip_answer_prefix(text, "deny"); rest && !rest->empty())
    return json{{"refusal", fmt::format("The user did not allow {}. They said: {}", tool, *rest)}};
  return json{{"refusal", fmt::format("The user did not allow {}.", tool)}};
}

std::optional<std::string> answer_value(const json& answer) {
  return string_member(answer, "value");
}

std::vector<QuestionAsk> question_asks(std::string_view call_id, const json& arguments) {
  std::vector<QuestionAsk> asks;
  const auto* questions = member(arguments, "questions");
  if (!questions || !questions->is_array()) return asks;
  for (std::size_t index = 0; index < questions->size(); ++index) {
    const auto& element = (*questions)[index];
    const auto question = std::string(text::trim(string_member(element, "question").value_or("")));
    if (question.empty()) continue;
    // The id carries the position in the original array, so a skipped blank question leaves a gap
    // and later ids still point at their own question.
    QuestionAsk ask{fmt::format("ask:{}:{}", call_id, index), "input", "Question: " + question,
                    std::nullopt, question};
    const auto* options = member(element, "options");
    if (options && options->is_array() && !options->empty()) {
      std::vector<std::string> labels;
      std::vector<std::string> lines;
      // A plain string becomes a choice only; an object with a description also adds a line to the
      // title. ["A", {"label": "B", "description": "slow"}] offers A and B and lists "- B: slow"
      // under the question.
      for (const auto& option : *options) {
        if (option.is_string()) {
          if (!option.get<std::string>().empty()) labels.push_back(option.get<std::string>());
          continue;
        }
        const auto label = string_member(option, "label");
        if (!label) continue;
        if (!label->empty()) labels.push_back(*label);
        if (auto description = string_member(option, "description"))
          lines.push_back(fmt::format("- {}: {}", *label, *description));
      }
      std::string body = question;
      if (!lines.empty()) body += "\n\n" + fmt::format("{}", fmt::join(lines, "\n"));
      ask.method = "select";
      ask.title = "Question: " + body;
      ask.options = std::move(labels);
    }
    asks.push_back(std::move(ask));
  }
  return asks;
}

// An ask without an answer is spelled out with `kNoAnswerText`, while an empty string is kept as
// the answer given.
std::string questions_answer_text(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& answered) {
  if (answered.empty()) return std::string(kNoQuestionsAsked);
  std::vector<std::string> blocks;
  for (const auto& [question, answer] : answered)
    blocks.push_back(
        fmt::format("Q: {}\nA: {}", question, answer.value_or(std::string(kNoAnswerText))));
  return fmt::format("{}", fmt::join(blocks, "\n\n"));
}

}  // namespace quorvel::sandbox
