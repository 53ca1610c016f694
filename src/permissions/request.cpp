/*
 * Builds the answer texts, splits MCP tool names and does the path work behind folder checks. The
 * path work has two separate steps: `resolve_against` edits text and asks only for the home
 * folder, while `resolve_path` asks the file system and follows symbolic links. `path_is_within`
 * uses the second step alone, so "~" is not expanded there and a relative path counts from the
 * process's working directory.
 */
#include "permissions/request.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

namespace quorvel::permissions {
namespace {

constexpr std::string_view kBlockedPrefix = "quorvel blocked ";

// Empty pieces vanish: "/a//b/" gives "a" and "b", and "/" gives nothing. The views point into
// `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end;
  }
  return parts;
}

std::optional<std::string> canonical(const std::string& path) {
  char buffer[PATH_MAX];
  // Any failure counts as not resolved, a denied folder or a link loop as much as a missing name.
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

std::string allow_answer(const Allow& allow) { return fmt::format("Allow: {}", allow.reason); }

std::string blocked_answer(std::string_view tool, const Blocked& blocked) {
  if (blocked.sentence.starts_with(kBlockedPrefix)) {
    return fmt::format("Blocked: {}", blocked.sentence);
  }
  return fmt::format("Blocked: {}{}: {}", kBlockedPrefix, tool, blocked.sentence);
}

std::optional<McpToolName> parse_mcp_tool_name(std::string_view tool) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!tool.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = tool.substr(kPrefix.size());
  const std::size_t split = rest.find("__");
  // For "mcp__a__" the rest is "a__" with the split at 1, and 1 + 2 reaches its size 3, so the
  // empty tool name is refused.
  if (split == std::string_view::npos || split == 0 || split + 2 >= rest.size())
    return std::nullopt;
  return McpToolName{std::string(rest.substr(0, split)), std::string(rest.substr(split + 2))};
}

std::string resolve_against(std::string_view base, std::string_view text) {
  std::string joined;
  if (text.empty()) {
    joined = base;
  } else if (text == "~" || text.starts_with("~/")) {
    const auto home = home_folder();
    if (!home) {
      joined = text;
    } else {
      joined = text == "~" ? *home : fmt::format("{}/{}", *home, text.substr(2));
    }
  } else if (text.starts_with("/")) {
    joined = text;
  } else {
    joined = fmt::format("{}/{}", base, text);
  }
  std::vector<std::string_view> kept;
  for (std::string_view part : components(joined)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = joined.starts_with("/") ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty() && !joined.starts_with("/")) out = ".";
  return out;
}

std::string resolve_path(std::string_view path) {
  std::string current(path);
  std::vector<std::string> missing;
  for (;;) {
    // With only "/a" existing, "/a/b/c" puts aside "c", then "b", resolves "/a" and appends the
    // names in reverse order.
    if (auto found = canonical(current)) {
      std::string out = std::move(*found);
      for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        if (!out.ends_with('/')) out += '/';
        out += *name;
      }
      return out;
    }
    while (current.size() > 1 && current.ends_with('/')) current.pop_back();
    const std::size_t slash = current.rfind('/');
    const std::string last = slash == std::string::npos ? current : current.substr(slash + 1);
    // "." and ".." cannot be appended as plain names, since their meaning depends on the folder
    // before them.
    if (last.empty() || last == "." || last == ".." || slash == std::string::npos) {
      return std::string(path);
    }
    missing.push_back(last);
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

bool path_is_within(std::string_view path, std::string_view directory) {
  const std::string resolved_path = resolve_path(path);
  const std::string resolved_dir = resolve_path(directory);
  // `components` drops the leading slash, so without this test "/a" and "a" would compare equal.
  if (resolved_path.starts_with('/') != resolved_dir.starts_with('/')) return false;
  const auto inner = components(resolved_path);
  const auto outer = components(resolved_dir);
  // Must come before `std::equal`, which reads as many inner components as there are outer ones.
  // Whole components are compared, so "/a/bc" is not within "/a/b", while a directory is within
  // itself.
  if (outer.size() > inner.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace quorvel::permissions
