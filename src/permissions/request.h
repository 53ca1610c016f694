// The records every part of the permission layer shares: one tool call put
// to the host (`PermissionRequest`), the session's permission mode, the three
// answers (`PermissionVerdict`), and the helpers that read MCP tool names and
// resolve the paths a call names.
//
// Plain values: copy and move freely. The functions are pure except
// `resolve_path` and `path_is_within`, which look at the file system (no
// writes). Any thread may call any of them.
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "permissions/card.h"
#include "store/permission_mode.h"

namespace quorvel::permissions {

using Json = nlohmann::ordered_json;

// The session's mode is the session index's own.
using store::kPermissionModeNames;
using store::PermissionMode;

inline std::string_view mode_text(PermissionMode mode) { return store::permission_mode_name(mode); }
// The mode a word names; nullopt for any other word.
inline std::optional<PermissionMode> parse_mode(std::string_view word) {
  return store::permission_mode_from_word(word);
}

// One tool call of an agent, as the extension's permission envelope carries
// it. "mode" and "v" of the envelope are not kept: the session's context
// holds the mode.
struct PermissionRequest {
  std::string tool{};
  std::string cwd{};
  std::optional<std::string> agent{};        // a subagent's id; absent for the session's own agent
  std::optional<std::string> agent_label{};  // the subagent's display label
  std::optional<std::string> call_id{};      // the agent's tool call id
  std::optional<std::string> summary{};      // not consulted by the decision
  Json input = Json::object();               // the tool's arguments as sent
};

struct Allow {
  std::string reason;
  // A line handed on to the session, e.g. what the bypass guard noticed.
  std::optional<std::string> notice;
  bool operator==(const Allow&) const = default;
};

struct Blocked {
  std::string sentence;
  bool operator==(const Blocked&) const = default;
};

struct Ask {
  PermissionCard card;
  bool operator==(const Ask&) const = default;
};

using PermissionVerdict = std::variant<Allow, Blocked, Ask>;

// The agent's answer line text for an Allow or a Blocked verdict: "Allow: "
// and the reason, or "Blocked: " and the sentence, wrapped as
// "quorvel blocked {tool}: {sentence}" unless it already begins so.
std::string allow_answer(const Allow& allow);
std::string blocked_answer(std::string_view tool, const Blocked& blocked);

struct McpToolName {
  std::string server;
  std::string tool;
};

// "mcp__{server}__{tool}" with both parts non-empty; the server ends at the
// first "__" after the prefix.
std::optional<McpToolName> parse_mcp_tool_name(std::string_view tool);

// An absolute, lexically normalised path: "" is the base, "~" and "~/rest"
// the home folder, "/..." as it is, anything else joined to the base; "."
// dropped, ".." removes one component but never climbs above the root.
std::string resolve_against(std::string_view base, std::string_view text);

// The canonical form of the path, or of its deepest existing ancestor with
// the missing plain names appended; the path unchanged when nothing resolves.
std::string resolve_path(std::string_view path);

// Both resolved, the directory's components are the path's first components.
bool path_is_within(std::string_view path, std::string_view directory);

}  // namespace quorvel::permissions
