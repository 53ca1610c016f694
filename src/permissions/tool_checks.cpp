/*
 * Decides tool calls by what their JSON input asks for, not by the tool's name alone. Two
 * functions give a verdict (allowed, blocked with a reason, or asked with a card); the others give
 * a refusal text, where none means admitted, or a yes or no. A seat's call enters at
 * `check_corpus_operation`, which hands memory calls to `check_memory_operation`, settles finding
 * proposals itself and, in plan mode, puts the rest to the two classifiers. Input is read mostly
 * through `string_member`, which gives nothing both for a missing member and for one of another
 * type.
 */
#include "permissions/tool_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "permissions/cards.h"
#include "permissions/shell_command.h"

namespace quorvel::permissions {
namespace {

// Counted in UTF-16 units, so a character outside the basic plane, such as an emoji, uses two. The
// refusal text in `decide_corpus_call` spells this number out and has to change with it.
constexpr std::size_t kMaxFindingUnits = 2000;
// Both reasons are used as they stand in a verdict and inside "quorvel blocked {}: {}." for a
// seat, so they carry no final period of their own.
constexpr std::string_view kPlanProposesNoFindings =
    "plan mode reads the workspace index but proposes no findings to it";
constexpr std::string_view kDontAskFinding =
    "the session runs with \"don't ask\", and proposing a finding to the workspace is always asked";

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// The view points into `input`, which must outlive it and stay unchanged. An empty string counts
// as present, so callers that need some text test for emptiness themselves.
std::optional<std::string_view> string_member(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto member = input.find(key);
  if (member == input.end() || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_ref<const std::string&>());
}

// No mode leads to an Allow here: a start that passes every test still ends in a card, even when
// the session bypasses permissions.
PermissionVerdict check_mcp_server_start(PermissionMode mode, const PermissionRequest& request) {
  if (mode == PermissionMode::kDontAsk) {
    return Blocked{
        "the session runs with \"don't ask\" and starting an MCP server is always asked"};
  }
  if (mode == PermissionMode::kPlan) return Blocked{"plan mode starts no MCP servers"};
  if (request.agent) return Blocked{"a subagent cannot start MCP servers"};
  const auto name = string_member(request.input, "name");
  const auto command = string_member(request.input, "command");
  if (!name || name->empty() || !command || command->empty()) {
    return Blocked{
        "only an MCP server that runs on this computer is started this way, and it needs a name "
        "and a "
        "command"};
  }
  // The card shows the start as one line: command "npx" with args ["-y", "pkg"] becomes "npx -y
  // pkg". `find` can be called without another object test because a name was already read from
  // the input.
  std::string line(*command);
  auto args = request.input.find("args");
  if (args != request.input.end() && args->is_array()) {
    for (const Json& arg : *args) {
      if (arg.is_string()) line += " " + arg.get<std::string>();
    }
  }
  return Ask{mcp_server_card(request, *name, line)};
}

// The operation is checked first, then the scope, then the two bans on saving, so an unknown
// operation is reported as such in any mode. Only "write" and "append" count as saving; the other
// five pass in plan mode too.
std::optional<std::string> check_memory_operation(PermissionMode mode, const Json& input) {
  const auto operation = string_member(input, "operation");
  if (!operation ||
      !is_one_of(*operation, {"list", "read", "write", "status", "search", "append", "history"})) {
    return "Unknown workspace memory operation.";
  }
  const std::string_view scope = string_member(input, "scope").value_or("personal");
  if (scope != "personal" && scope != "workspace")
    return "Memory scope must be personal or workspace.";
  const bool writes = *operation == "write" || *operation == "append";
  if (writes && mode == PermissionMode::kPlan) {
    return "Plan mode reads memory but does not save or append to it.";
  }
  if (writes && input.is_object()) {
    auto read_only = input.find("readOnly");
    if (read_only != input.end() && read_only->is_boolean() && read_only->get<bool>()) {
      return "A read-only agent reads memory but does not save or append to it.";
    }
  }
  return std::nullopt;
}

// Any operation other than "record_context_outcome", a missing one included, is allowed as a read
// in every mode. The modes are settled before the arguments are looked at, so scope and statement
// matter only on the path that ends in a card.
PermissionVerdict decide_corpus_call(PermissionMode mode, const PermissionRequest& request) {
  if (string_member(request.input, "operation") != "record_context_outcome") {
    return Allow{"a read of the workspace's code index", std::nullopt};
  }
  if (mode == PermissionMode::kPlan) return Blocked{std::string(kPlanProposesNoFindings)};
  if (mode == PermissionMode::kDontAsk) return Blocked{std::string(kDontAskFinding)};
  if (mode == PermissionMode::kBypassPermissions) {
    return Allow{fmt::format("the session runs with {}", mode_text(mode)), std::nullopt};
  }
  // Arguments that are missing or not an object become an empty object, which then fails below for
  // want of a statement. `scope` and `statement` view texts inside this copy, so it has to stay
  // unchanged until the card is built.
  Json arguments = Json::object();
  if (request.input.is_object()) {
    auto found = request.input.find("arguments");
    if (found != request.input.end() && found->is_object()) arguments = *found;
  }
  std::string_view scope = "personal";
  // An absent scope means "personal", but one that is present must be one of the two words: null
  // or a number is refused instead of falling back.
  if (auto member = arguments.find("scope"); member != arguments.end()) {
    const auto text = string_member(arguments, "scope");
    if (!text || (*text != "personal" && *text != "workspace")) {
      return Blocked{"a finding's scope is \"personal\" or \"workspace\""};
    }
    scope = *text;
  }
  const auto statement = string_member(arguments, "statement");
  if (!statement || statement->empty()) return Blocked{"a finding needs a statement"};
  if (text::count_utf16(*statement) > kMaxFindingUnits) {
    return Blocked{"a finding's statement is at most 2,000 characters"};
  }
  return Ask{workspace_finding_card(request, scope, *statement)};
}

// For "notes", reading operations count whatever their scope, while "append" and "write" count
// only for the task's own notes, which is also the meaning of leaving the scope out.
bool is_context_management_op(std::string_view tool, const Json& input) {
  if (is_one_of(tool, {"get_context_remaining", "new_context", "history"})) return true;
  if (tool != "notes") return false;
  const auto op = string_member(input, "op");
  if (!op) return false;
  if (is_one_of(*op, {"search", "list", "read"})) return true;
  if (is_one_of(*op, {"append", "write"})) {
    const auto scope = string_member(input, "scope");
    return !scope || *scope == "task";
  }
  return false;
}

std::optional<std::string> check_corpus_operation(PermissionMode mode, std::string_view tool,
                                                  const Json& input) {
  if (tool == "workspace_memory") return check_memory_operation(mode, input);
  // This has to come before the plan mode test below, because `is_read_only_seat_tool` accepts
  // "workspace_corpus" by name and would let a finding through.
  if (tool == "workspace_corpus" && string_member(input, "operation") == "record_context_outcome") {
    if (mode == PermissionMode::kPlan) {
      return fmt::format("quorvel blocked {}: {}.", tool, kPlanProposesNoFindings);
    }
    if (mode == PermissionMode::kDontAsk) {
      return fmt::format("quorvel blocked {}: {}.", tool, kDontAskFinding);
    }
    return std::nullopt;
  }
  // In plan mode a "notes" append without a scope passes as context management, while the same
  // append with scope "workspace" matches neither classifier and is refused.
  if (mode == PermissionMode::kPlan && !is_read_only_seat_tool(tool, input) &&
      !is_context_management_op(tool, input)) {
    return "Plan mode does not admit writing or verification commands";
  }
  return std::nullopt;
}

std::optional<std::string> check_seat_memory_write(const std::vector<ActiveRun>& runs,
                                                   std::string_view executor_id) {
  // An inner execution is refused even under a writing seat: with a writing seat "a" whose inner
  // execution is "b", "a" gets none and "b" gets the refusal. An id found in no run gets none.
  for (const ActiveRun& run : runs) {
    for (const SeatRecord& seat : run.seats) {
      const bool inner = std::find(seat.inner_execution_ids.begin(), seat.inner_execution_ids.end(),
                                   executor_id) != seat.inner_execution_ids.end();
      if ((seat.executor_id == executor_id && !seat.writes) || inner) {
        return "A read-only workflow seat reads memory but does not save or append to it.";
      }
    }
  }
  return std::nullopt;
}

// The two workspace tools are accepted whatever their operation, so a caller that must stop their
// writes has to do so before asking here.
bool is_read_only_seat_tool(std::string_view tool, const Json& input) {
  if (is_one_of(tool, {"ls", "read", "grep", "find", "glob", "judge", "workspace_corpus",
                       "workspace_memory"})) {
    return true;
  }
  if (tool != "bash") return false;
  return is_read_only_command(string_member(input, "command").value_or(""));
}

}  // namespace quorvel::permissions
