#include "permissions/cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/text.h"

namespace quorvel::permissions {
namespace {

constexpr std::size_t kShownCommandChars = 120;

constexpr std::array<std::string_view, 8> kIntroducingWords = {"!",  "then", "else",  "elif",
                                                               "do", "if",   "while", "until"};
constexpr std::array<std::string_view, 20> kWrappers = {
    "done",   "find",   "sudo",    "doas",    "time",    "nice",      "exec",
    "eval",   "arch",   "for",     "env",     "xargs",   "nohup",     "watch",
    "stdbuf", "chroot", "timeout", "command", "builtin", "caffeinate"};
constexpr std::array<std::string_view, 18> kInterpreters = {
    "sh",   "bash", "dash", "fish", "tcsh", "zsh", "ksh", "csh",     "node",
    "deno", "ruby", "perl", "pwsh", "bun",  "php", "lua", "Rscript", "osascript"};
constexpr std::array<std::string_view, 42> kSubcommandPrograms = {
    "git",   "cargo",      "pnpm",   "npm",     "yarn",      "bun",    "bunx",
    "npx",   "pnpx",       "docker", "kubectl", "gh",        "brew",   "make",
    "go",    "rustup",     "pip",    "pip3",    "poetry",    "uv",     "gradle",
    "mvn",   "xcodebuild", "swift",  "dotnet",  "terraform", "aws",    "gcloud",
    "az",    "flutter",    "dart",   "deno",    "composer",  "bundle", "rake",
    "rails", "mix",        "just",   "task",    "nx",        "turbo",  "lerna"};

template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

std::string join(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// Path components, the root counting as one.
std::size_t component_count(std::string_view path) {
  std::size_t count = path.starts_with('/') ? 1 : 0;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i) ++count;
    i = end;
  }
  return count;
}

// Component-wise prefix, with no resolving.
bool lexically_within(std::string_view path, std::string_view directory) {
  if (!path.starts_with(directory)) return false;
  if (path.size() == directory.size() || directory.ends_with('/')) return true;
  return path[directory.size()] == '/';
}

PermissionCard card(std::string title, std::string description, std::vector<DialogOption> options,
                    std::string reason_kind) {
  return PermissionCard{std::move(title), std::move(description), std::move(options),
                        std::nullopt,     std::nullopt,           std::move(reason_kind)};
}

std::string tool_title(const PermissionRequest& request) {
  return fmt::format("Allow {}?", request.tool);
}

}  // namespace

std::string asker(const PermissionRequest& request) {
  if (request.agent_label) return fmt::format("The {} subagent", *request.agent_label);
  if (request.agent) return fmt::format("The {} subagent", *request.agent);
  return "The agent";
}

std::string command_display(std::string_view command) {
  std::string_view line = command.substr(0, command.find('\n'));
  if (line.size() < command.size() && line.ends_with('\r')) line.remove_suffix(1);
  const std::string valid = text::to_valid_utf8(line);
  if (text::count_chars(valid) <= kShownCommandChars) return valid;
  return fmt::format("{}…", text::take_chars(valid, kShownCommandChars));
}

std::optional<std::string> suggest_command_rule(const SimpleCommand& words) {
  std::span<const std::string> rest(words);
  while (!rest.empty() && among(rest[0], kIntroducingWords)) rest = rest.subspan(1);
  if (rest.empty()) return std::nullopt;
  const std::string& w = rest[0];
  // An empty prefix would be a rule of no words.
  if (w.empty() || w.find('/') != std::string::npos || is_env_assignment(w) || w.starts_with('-')) {
    return std::nullopt;
  }
  if (w == "fi" || among(w, kWrappers)) return std::nullopt;
  if (among(w, kInterpreters) || (w.size() >= 6 && w.starts_with("python"))) {
    if (rest.size() < 2) return std::nullopt;
    const std::string& script = rest[1];
    if (script.starts_with('-') || script.find('$') != std::string::npos || script == "eval") {
      return std::nullopt;
    }
    return join(rest.subspan(0, 2));
  }
  if (among(w, kSubcommandPrograms)) {
    if (rest.size() < 2) return w;
    if (!rest[1].empty() && rest[1].starts_with('-')) return join(rest);
    return join(rest.subspan(0, 2));
  }
  return w;
}

bool edits_folder_too_broad(std::string_view folder, const std::optional<std::string>& home) {
  const std::string resolved = resolve_path(folder);
  if (component_count(folder) < 3 || component_count(resolved) < 3) return true;
  if (!home) return false;
  const std::string resolved_home = resolve_path(*home);
  for (std::string_view h : {std::string_view(*home), std::string_view(resolved_home)}) {
    if (lexically_within(h, folder) || lexically_within(h, resolved)) return true;
  }
  return false;
}

std::optional<Rule> offered_edits_rule(std::string_view folder) {
  if (edits_folder_too_broad(folder, home_folder())) return std::nullopt;
  return Rule::edits(std::string(folder));
}

PermissionCard bypass_guard_card(const PermissionRequest& request,
                                 const std::vector<std::string>& reasons,
                                 std::string judgement_subject) {
  PermissionCard out = card(
      tool_title(request),
      fmt::format("{} wants to run this command. The session bypasses permissions, but this one "
                  "reads as: {}. Allow it once or deny it; the guard is a switch under Settings → "
                  "Workflow intake.",
                  asker(request), fmt::join(reasons, "; ")),
      card_options(std::nullopt), "safetyCheck");
  out.judgement_subject = std::move(judgement_subject);
  return out;
}

PermissionCard unclassifiable_command_card(const PermissionRequest& request) {
  return card(tool_title(request),
              fmt::format("{} wants to run this command. It redirects, substitutes or backgrounds "
                          "something, or hands a program words the shell rewrites, so no rule can "
                          "stand for it; quorvel asks each time.",
                          asker(request)),
              card_options(std::nullopt), "safetyCheck");
}

PermissionCard mode_command_card(const PermissionRequest& request, PermissionMode mode,
                                 const std::optional<Rule>& offered) {
  const std::string_view why = mode == PermissionMode::kManual
                                   ? "Manual mode asks before every command."
                                   : "Auto mode asks before a command that is not read-only.";
  return card(tool_title(request),
              fmt::format("{} wants to run this command. {}", asker(request), why),
              card_options(offered), "mode");
}

PermissionCard unknown_targets_card(const PermissionRequest& request) {
  return card(tool_title(request),
              fmt::format("{} wants to change files, and quorvel could not tell which, so it asks.",
                          asker(request)),
              card_options(std::nullopt), "safetyCheck");
}

PermissionCard git_directory_card(const PermissionRequest& request, std::string_view target) {
  PermissionCard out =
      card(tool_title(request),
           fmt::format("{} wants to change {}, which is inside a git directory. What is written "
                       "there decides which programs git runs, so quorvel asks every time.",
                       asker(request), home_relative_path(target)),
           card_options(std::nullopt), "safetyCheck");
  out.blocked_path = std::string(target);
  return out;
}

PermissionCard outside_project_card(const PermissionRequest& request, std::string_view target) {
  const std::size_t slash = target.rfind('/');
  std::string_view folder = target;
  if (slash != std::string_view::npos) folder = slash == 0 ? "/" : target.substr(0, slash);
  PermissionCard out =
      card(tool_title(request),
           fmt::format("{} wants to change {}, which is outside the project. Edits "
                       "are allowed without asking only inside it.",
                       asker(request), home_relative_path(target)),
           card_options(offered_edits_rule(folder)), "workingDir");
  out.blocked_path = std::string(target);
  return out;
}

PermissionCard manual_edit_card(const PermissionRequest& request, std::string_view project_path) {
  return card(tool_title(request),
              fmt::format("{} wants to change this file. Manual mode asks before every edit.",
                          asker(request)),
              card_options(offered_edits_rule(project_path)), "mode");
}

PermissionCard shared_project_note_card(const PermissionRequest& request) {
  std::string operation = "update";
  if (request.input.is_object()) {
    auto op = request.input.find("op");
    if (op != request.input.end() && op->is_string()) operation = op->get<std::string>();
  }
  return card("Allow a shared project note update?",
              fmt::format("{} wants to {} a note in the shared project memory. Other tasks in this "
                          "project can read it. Task-private notes do not need this approval.",
                          asker(request), operation),
              card_options(Rule::tool(request.tool)), "sharedProjectMemory");
}

PermissionCard mcp_tool_card(const PermissionRequest& request, const McpToolName& name) {
  return card(
      tool_title(request),
      fmt::format("{} wants to call `{}` on the MCP server “{}”, with this computer's access. "
                  "Each call is asked about on its own, whatever the server says about the "
                  "tool.",
                  asker(request), name.tool, name.server),
      card_options(Rule::tool(request.tool)), "mcpTool");
}

PermissionCard unknown_tool_card(const PermissionRequest& request) {
  return card(tool_title(request),
              fmt::format("{} wants to call `{}`, which is not a tool quorvel knows, so it is "
                          "asked about like a command.",
                          asker(request), request.tool),
              card_options(Rule::tool(request.tool)), "unknownTool");
}

PermissionCard mcp_server_card(const PermissionRequest& request, std::string_view server,
                               std::string_view command_line) {
  return card(
      "Start an MCP server on this computer?",
      fmt::format("{} wants to start the MCP server “{}”: `{}`. It runs on this computer with "
                  "your account's access until the session ends. Each of its tool calls is "
                  "asked about on its own.",
                  asker(request), server, command_display(command_line)),
      card_options(std::nullopt), "mcpServer");
}

PermissionCard workspace_finding_card(const PermissionRequest& request, std::string_view scope,
                                      std::string_view statement) {
  const std::string_view served = scope == "workspace"
                                      ? "every member of the workspace is served it"
                                      : "it is served back only to you";
  return card("Propose a finding to zuf?",
              fmt::format("{} wants to propose a {} finding to the workspace's memory on zuf. Once "
                          "a workspace owner approves it, {}. The finding: “{}”",
                          asker(request), scope, served, statement),
              card_options(std::nullopt), "sharedWorkspaceMemory");
}

std::string dont_ask_no_rule(std::string_view what) {
  return fmt::format("the session runs with \"don't ask\" and no rule allows `{}`", what);
}

std::string allowed_by_rule(const Rule& rule) {
  return fmt::format("allowed by the rule for {}", rule_words(rule));
}

PermissionVerdict decide_other_tool(PermissionMode mode, const PermissionRequest& request,
                                    const std::vector<Rule>& granted) {
  for (const Rule& rule : granted) {
    if (rule.kind == RuleKind::kTool && rule.text == request.tool) {
      return Allow{allowed_by_rule(rule), std::nullopt};
    }
  }
  if (mode == PermissionMode::kDontAsk) return Blocked{dont_ask_no_rule(request.tool)};
  if (request.tool == "notes") return Ask{shared_project_note_card(request)};
  if (auto name = parse_mcp_tool_name(request.tool)) return Ask{mcp_tool_card(request, *name)};
  return Ask{unknown_tool_card(request)};
}

}  // namespace quorvel::permissions
