// A granted permission rule: a shell command prefix, a folder for file edits,
// or a tool by its exact name. Two rules are equal when kind and text are
// equal byte for byte; granting and removing use nothing else. Also the words
// in which a rule is shown, and the home-relative form of a path they use.
//
// Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::permissions {

enum class RuleKind { kCommand, kEdits, kTool };
// The "kind" tags, and the name of each kind's one field.
inline constexpr std::array<std::string_view, 3> kRuleKindTags = {"command", "edits", "tool"};
inline constexpr std::array<std::string_view, 3> kRuleFieldNames = {"prefix", "dir", "name"};

struct Rule {
  RuleKind kind = RuleKind::kCommand;
  std::string text;  // the prefix, the folder or the tool name

  static Rule command(std::string prefix) { return {RuleKind::kCommand, std::move(prefix)}; }
  static Rule edits(std::string dir) { return {RuleKind::kEdits, std::move(dir)}; }
  static Rule tool(std::string name) { return {RuleKind::kTool, std::move(name)}; }
  friend bool operator==(const Rule&, const Rule&) = default;
};

std::string_view kind_tag(RuleKind kind);
std::string_view field_name(RuleKind kind);

// How a rule reads on a card and in a reason: "edits in {folder}" with the
// folder home-relative, or the prefix or name between backticks.
std::string rule_words(const Rule& rule);

// The home folder (HOME, else the user database), when known.
std::optional<std::string> home_folder();

// "~" for the home folder itself, "~/rest" below it, any other text as it is
// (a longer name that merely begins like the home folder included).
std::string home_relative_path(std::string_view path);
std::string home_relative_path(std::string_view path, const std::optional<std::string>& home);

}  // namespace quorvel::permissions
