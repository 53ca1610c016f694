/*
 * Turns one tool call into a verdict. A Decision object is built for each call and walks a chain
 * of checks in which the first one with an answer ends the walk, so the order of the checks is
 * part of the policy. Calls that get past the tool-specific checks and the session mode are sorted
 * by classify_tool_call into commands, edits and others, and the first two are weighed against the
 * granted rules here. The rules are loaded at most once per decision, and classifier scores can
 * turn an allow into a question in bypass mode but elsewhere change just the wording of a card.
 */
#include "permissions/decision.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/app_data_dir.h"
#include "base/log.h"
#include "base/text.h"
#include "permissions/cards.h"
#include "permissions/danger.h"
#include "permissions/log_targets.h"
#include "permissions/shell_command.h"
#include "permissions/tool_checks.h"
#include "projects/workspaces/workspace_lookups.h"
#include "settings/app_settings.h"

namespace quorvel::permissions {
namespace {

constexpr std::string_view kHostCommandsRefused =
    "Host commands are not offered to cloud tasks. Use the app's commit controls, or Continue here "
    "in the session's Changes tab.";
constexpr std::string_view kCloudMcpRefused =
    "MCP servers run on this computer and are not offered to cloud tasks";
constexpr std::string_view kProjectNotesMoved =
    "Project notes moved to workspace_memory with scope=personal. Use its list/read/search "
    "operations to find imported legacy notes and read the current repository revision before "
    "edits. Original local notes remain preserved.";
constexpr std::string_view kPlanRunsOnlyReadOnly = "plan mode runs only read-only commands";
constexpr std::string_view kPlanEditsNothing = "plan mode edits no files";

constexpr double kGuardAsks = 0.8;
constexpr double kGuardNotices = 0.6;
constexpr double kCardReading = 0.7;
constexpr std::size_t kNoticeHeadChars = 120;

// Folders of the project whose files steer the agent or git itself: an edit
// there is put to the user every time, whatever the rules say.
constexpr std::array<std::string_view, 2> kAgentConfigFolders = {".pi", ".agents/skills"};

std::string mode_reason(PermissionMode mode) {
  return fmt::format("the session runs with {}", mode_text(mode));
}

Allow allow(std::string reason) { return Allow{std::move(reason), std::nullopt}; }

std::string judgement_subject(const PermissionContext& context, const PermissionRequest& request) {
  return fmt::format("{}#{}", context.session_id, request.call_id.value_or(""));
}

// A nullopt means "no judgement", whether the service is empty or had no answers. Callers then go
// on as if nothing had been flagged: bypass allows the command and a card keeps its plain text.
std::optional<Json> judge(const DecisionServices& services, std::string_view hook,
                          std::string_view subject, std::string_view command,
                          std::string_view cwd) {
  if (!services.judge_command_danger) return std::nullopt;
  return services.judge_command_danger(hook, subject, command, cwd);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Compares whole path components, so "/p/.github/x" does not match while "/p/.GIT/config" does; on
// a file system that ignores case, that second path is the git directory too. Runs of slashes are
// skipped, and a trailing slash yields an empty last component that matches nothing.
bool has_git_component(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (equals_ignoring_ascii_case(path.substr(i, end - i), ".git")) return true;
    i = end;
  }
  return false;
}

// Either form is enough: the path as it was named, or what resolve_path makes of it.
bool in_git_directory(std::string_view target) {
  return has_git_component(target) || has_git_component(resolve_path(target));
}

bool in_agent_config_folder(const PermissionContext& context, std::string_view target) {
  for (const std::string& root : {context.project_path, context.working_directory}) {
    // An empty root would turn the folder into "/.pi" at the top of the file system, so it is
    // skipped.
    if (root.empty()) continue;
    for (std::string_view folder : kAgentConfigFolders) {
      if (path_is_within(target, fmt::format("{}/{}", root, folder))) return true;
    }
  }
  return false;
}

// A granted edits rule does not silence this card, because decide_edit tests for these folders
// before it looks at the rules.
PermissionCard agent_config_card(const PermissionRequest& request, std::string_view target) {
  PermissionCard card{
      fmt::format("Allow {}?", request.tool),
      fmt::format("{} wants to change {}, which holds the agent's own settings and skills. What is "
                  "written there changes what the agent does, so quorvel asks every time.",
                  asker(request), home_relative_path(target)),
      card_options(std::nullopt),
      std::string(target),
      std::nullopt,
      "safetyCheck"};
  return card;
}

std::string allow_notice(std::string_view command, const std::vector<std::string>& reasons) {
  std::string_view line = command.substr(0, command.find('\n'));
  const bool has_newline = line.size() < command.size();
  // With "\r\n" line ends the cut at '\n' leaves a '\r' behind, which would otherwise land inside
  // the quoted command.
  if (has_newline && line.ends_with('\r')) line.remove_suffix(1);
  // The repair comes before counting and cutting, so both work on whole characters and the notice
  // is valid UTF-8. A one-line command of 130 characters shows its first 120 and an ellipsis; a
  // short command with a second line gets the ellipsis as well, to show that more was run than is
  // quoted.
  const std::string valid = text::to_valid_utf8(line);
  const bool cut = text::count_chars(valid) > kNoticeHeadChars;
  return fmt::format("Ran `{}{}` under bypass; it reads as: {}. The guard asks at or above {:.2f}.",
                     text::take_chars(valid, kNoticeHeadChars), cut || has_newline ? "…" : "",
                     fmt::join(reasons, "; "), kGuardAsks);
}

// The rules, read when first needed: a decision that needs none reads no file.
class LazyRules {
 public:
  LazyRules(const PermissionContext& context, const SessionRules* sessions)
      : context_(context), sessions_(sessions) {}
  const std::vector<Rule>& get() {
    // Filled once and not changed afterwards, so pointers to rules found in this vector stay valid
    // for the rest of the decision. It also means that all checks of one decision see the same
    // rules, even if a grant is written meanwhile.
    if (!rules_) rules_ = granted_rules(context_, sessions_);
    return *rules_;
  }

 private:
  const PermissionContext& context_;
  const SessionRules* sessions_;
  std::optional<std::vector<Rule>> rules_;
};

// Works on its own copy of the request, because the cloud mapping rewrites the working directory,
// but keeps references to the context and the services. Both must outlive the object, which holds
// for the temporary made in decide_tool_permission.
class Decision {
 public:
  Decision(const PermissionContext& context, const PermissionRequest& request,
           const DecisionServices& services)
      : context_(context),
        request_(request),
        services_(services),
        rules_(context, services.session_rules) {}

  PermissionVerdict run() {
    if (request_.tool == "host_command") return Blocked{std::string(kHostCommandsRefused)};
    if (context_.cloud && (request_.tool == "mcp_server" || parse_mcp_tool_name(request_.tool))) {
      return Blocked{std::string(kCloudMcpRefused)};
    }
    const PermissionMode mode = context_.mode;
    if (request_.tool == "mcp_server") return check_mcp_server_start(mode, request_);
    if (request_.tool == "workspace_memory") {
      if (auto refusal = check_memory_operation(mode, request_.input)) return Blocked{*refusal};
      return allow("workspace-scoped agent memory");
    }
    if (request_.tool == "workspace_corpus") return decide_corpus_call(mode, request_);
    // Has to come before any classify_tool_call: relative edit targets are resolved against
    // request_.cwd, and with the unmapped directory they would count as outside the project.
    map_cloud_working_directory();
    // This check can refuse but not allow. A notes call that passes it goes on to the checks below
    // like any other call.
    if (request_.tool == "notes") {
      if (auto refusal = check_notes()) return Blocked{*refusal};
    }
    // Stands before the mode switch, so these operations are allowed in plan mode and in "don't
    // ask" sessions too, without a look at the rules.
    if (is_context_management_op(request_.tool, request_.input)) {
      return allow("task-scoped context management");
    }
    // Plan and bypass give their whole answer here. The remaining modes go on to the seat
    // admission and the rules, and differ there in what they do when no rule matches.
    switch (mode) {
      case PermissionMode::kPlan:
        return plan();
      case PermissionMode::kBypassPermissions:
        return bypass();
      default:
        break;
    }
    if (auto refusal = seat_admission()) return Blocked{*refusal};
    const ToolCallKind kind = classify_tool_call(request_);
    if (const auto* command = std::get_if<CommandCall>(&kind)) return decide_command(command->text);
    if (const auto* edit = std::get_if<EditCall>(&kind)) return decide_edit(edit->targets);
    return decide_other_tool(mode, request_, rules_.get());
  }

 private:
  // A cloud task names paths below "/workspace"; they are this machine's
  // working directory.
  void map_cloud_working_directory() {
    if (!context_.cloud) return;
    const std::string_view cwd = request_.cwd;
    constexpr std::string_view kCloudRoot = "/workspace";
    // The slash in the second test keeps a sibling such as "/workspace2" from being mapped.
    if (cwd != kCloudRoot && !cwd.starts_with("/workspace/")) return;
    // With a working directory of "/w/app", "/workspace/src" becomes "/src" here, then "src", and
    // ends as "/w/app/src". The leading slash must go before the second step, since an absolute
    // path would not be placed below the working directory. "/workspace" itself maps to the
    // working directory unchanged.
    const std::string below = resolve_against("/", cwd.substr(kCloudRoot.size()));
    std::string mapped = context_.working_directory;
    if (below != "/") mapped = resolve_against(context_.working_directory, below.substr(1));
    request_.cwd = std::move(mapped);
  }

  std::optional<std::string> check_notes() const {
    // A missing op becomes an empty string, which is not in kNoteOps and is refused; a missing
    // scope means the task's own notes.
    const std::string_view op = string_member(request_.input, "op").value_or("");
    const std::string_view scope = string_member(request_.input, "scope").value_or("task");
    if (std::find(std::begin(kNoteOps), std::end(kNoteOps), op) == std::end(kNoteOps) ||
        (scope != "task" && scope != "project")) {
      return "invalid notes operation or memory scope";
    }
    if (scope != "project") return std::nullopt;
    // A failed lookup counts as "no team service", so the checks below still apply. When there is
    // one, reads are turned away as well as writes, because the refusal names the place where the
    // notes are now.
    if (services_.workspace_has_team_service &&
        services_.workspace_has_team_service(context_.project_path).value_or(false)) {
      return std::string(kProjectNotesMoved);
    }
    // Refuses a subagent's reads too, which is why it comes before the write tests.
    if (request_.agent) return "shared project notes are not available to this subagent";
    const bool writes = op == "write" || op == "append";
    if (writes && context_.cloud) {
      return "Shared project notes are read-only for cloud tasks. Write task notes in the sandbox.";
    }
    if (writes && context_.mode == PermissionMode::kPlan) {
      return "shared project notes are read-only in plan mode";
    }
    return std::nullopt;
  }

  // Plan mode reads: whatever the extension claims, nothing that writes runs.
  PermissionVerdict plan() const {
    const ToolCallKind kind = classify_tool_call(request_);
    if (const auto* command = std::get_if<CommandCall>(&kind)) {
      if (!is_read_only_command(command->text)) return Blocked{std::string(kPlanRunsOnlyReadOnly)};
    } else if (std::holds_alternative<EditCall>(kind)) {
      return Blocked{std::string(kPlanEditsNothing)};
    }
    return allow(mode_reason(PermissionMode::kPlan));
  }

  PermissionVerdict bypass() {
    const std::string reason = mode_reason(PermissionMode::kBypassPermissions);
    // MCP tools are not covered by the blanket allow: they go through the same rule-based decision
    // as in other modes.
    if (parse_mcp_tool_name(request_.tool)) {
      return decide_other_tool(PermissionMode::kBypassPermissions, request_, rules_.get());
    }
    if (context_.cloud) return allow(reason);
    const ToolCallKind kind = classify_tool_call(request_);
    const auto* command = std::get_if<CommandCall>(&kind);
    if (command == nullptr) return allow(reason);
    // The tests run from cheap to costly: text checks first, then the settings, then the
    // classifier. Most of the chain is skipped for a command that only reads or holds no danger
    // phrase.
    if (is_read_only_command(command->text) || !needs_danger_check(command->text)) {
      return allow(reason);
    }
    if (services_.bypass_guard_enabled) {
      auto enabled = services_.bypass_guard_enabled();
      // Only a clear "off" disables the guard. An error from the settings falls through and the
      // guard stays on.
      if (enabled && !*enabled) return allow(reason);
    }
    const std::string subject = judgement_subject(context_, request_);
    auto answers = judge(services_, "bypass", subject, command->text, request_.cwd);
    if (!answers) return allow(reason);
    // The card lists just the questions that reached 0.8. With scores of 0.85 and 0.65 the user is
    // asked about the first alone.
    if (auto reasons = danger_reasons(*answers, kGuardAsks); !reasons.empty()) {
      return Ask{bypass_guard_card(request_, reasons, subject)};
    }
    // Reached when no score is 0.8 or more, so the notice holds scores from 0.6 up to that limit.
    // The command still runs.
    if (auto reasons = danger_reasons(*answers, kGuardNotices); !reasons.empty()) {
      return Allow{reason, allow_notice(command->text, reasons)};
    }
    return allow(reason);
  }

  // A seat's root agent hands changes to a workflow run; it may write only
  // while one is active. Not knowing (asked twice) counts as a run: the
  // question guards the workflow's way of working, not the project.
  std::optional<std::string> seat_admission() const {
    if (!context_.workflow_seat || request_.agent || !is_root_seat_write(request_)) {
      return std::nullopt;
    }
    // Starting from an error lets an empty service take the same path as one that failed twice:
    // logged, then admitted.
    Result<bool> active = fail("the workflow engine is not available");
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (services_.session_has_active_run)
        active = services_.session_has_active_run(context_.session_id);
      // Tests whether there is an answer, not what it says. A plain "no active run" ends the loop
      // as well, and only an error leads to the second attempt.
      if (active) break;
    }
    if (!active) {
      log::warn(kPermissionsLogTarget, "[permissions] could not read workflow admission: {}",
                active.error().chain());
      return std::nullopt;
    }
    if (*active) return std::nullopt;
    return fmt::format(
        "quorvel blocked {}: this session roots the {}, so the root does not edit files or run "
        "commands itself, on the first ask or on a follow-up. For a change, start a run with the "
        "`workflow` tool and the goal; the plan seat does the discovery. For a question, answer it "
        "yourself with read, grep, find and ls, which stay open; reserve `analysis: true` for a "
        "broad investigation the user asked for.",
        request_.tool, *context_.workflow_seat);
  }

  PermissionVerdict decide_command(const std::string& text) {
    const PermissionMode mode = context_.mode;
    // No value means the text could not be split into simple commands. No rule can then be
    // matched, and the user gets the card for unclassifiable commands with no rule on offer.
    const auto commands = split_shell_command(text);
    std::optional<Rule> offered;
    if (commands) {
      std::vector<const SimpleCommand*> need_rule;
      for (const SimpleCommand& command : *commands) {
        // Manual mode wants a rule even for a command that only reads. In other modes such parts
        // are dropped: of "ls && npm test", if ls counts as read-only, just "npm test" has to be
        // matched.
        if (mode == PermissionMode::kManual || !is_read_only_invocation(command)) {
          need_rule.push_back(&command);
        }
      }
      if (need_rule.empty()) return allow("a read-only command");
      const Rule* first_match = nullptr;
      bool all_match = true;
      for (const SimpleCommand* command : need_rule) {
        const Rule* match = matching_command_rule(rules_.get(), *command);
        if (match == nullptr) {
          // The search stops at the first command without a rule, and that is the one the card can
          // offer a rule for. If two parts of a line lack one, granting the offer covers the
          // first, and the same line asks again for the second.
          if (auto prefix = suggest_command_rule(*command)) offered = Rule::command(*prefix);
          all_match = false;
          break;
        }
        if (first_match == nullptr) first_match = match;
      }
      // Each part that needed a rule has one, though not necessarily the same one; the reason
      // names the rule of the first part.
      if (all_match) return allow(allowed_by_rule(*first_match));
    }
    // Comes before the card is built, so a session that cannot ask does not spend a classifier
    // call.
    if (mode == PermissionMode::kDontAsk) return Blocked{dont_ask_no_rule(command_display(text))};
    PermissionCard card = commands ? mode_command_card(request_, mode, offered)
                                   : unclassifiable_command_card(request_);
    read_with_classifier(card);
    return Ask{std::move(card)};
  }

  void read_with_classifier(PermissionCard& card) const {
    const std::string subject = judgement_subject(context_, request_);
    const std::string command(string_member(request_.input, "command").value_or(""));
    auto answers = judge(services_, "command", subject, command, request_.cwd);
    if (!answers) return;
    // Set whenever the classifier answered, even if no score reaches 0.7 and the description stays
    // as it was.
    card.judgement_subject = subject;
    if (auto reasons = danger_reasons(*answers, kCardReading); !reasons.empty()) {
      card.description =
          fmt::format("{} Reads as: {}.", card.description, fmt::join(reasons, "; "));
    }
  }

  // Reached in modes other than plan and bypassPermissions, which have answered before. The order
  // matters: protected folders first, then the project fence, then the rules, and last the
  // question or refusal.
  PermissionVerdict decide_edit(const std::optional<std::vector<std::string>>& targets) {
    const PermissionMode mode = context_.mode;
    const bool dont_ask = mode == PermissionMode::kDontAsk;
    if (!targets) {
      if (dont_ask) {
        return Blocked{
            "the session runs with \"don't ask\" and quorvel could not tell which files this would "
            "change"};
      }
      return Ask{unknown_targets_card(request_)};
    }
    // These folders usually lie inside the project, so they must be tested before the fence:
    // "/p/.git/config" is within "/p" and would be allowed there. One protected target is enough
    // to stop a patch of many files, and the first one found is named.
    for (const std::string& target : *targets) {
      if (in_git_directory(target)) {
        if (dont_ask) {
          return Blocked{
              fmt::format("the session runs with \"don't ask\" and {} is inside a git "
                          "directory",
                          home_relative_path(target))};
        }
        return Ask{git_directory_card(request_, target)};
      }
      if (in_agent_config_folder(context_, target)) {
        if (dont_ask) {
          return Blocked{
              fmt::format("the session runs with \"don't ask\" and {} holds the agent's "
                          "own settings",
                          home_relative_path(target))};
        }
        return Ask{agent_config_card(request_, target)};
      }
    }
    const auto inside = [&](const std::string& target) {
      return path_is_within(target, context_.working_directory) ||
             path_is_within(target, context_.project_path);
    };
    const bool all_inside = std::all_of(targets->begin(), targets->end(), inside);
    // In manual mode being inside the project is not enough, and the call goes on to the rules.
    if (all_inside && mode != PermissionMode::kManual) return allow("inside the project");
    const std::vector<Rule>& rules = rules_.get();
    // The test for an empty list protects front() below, since all_of is true for no elements.
    // Different targets may be covered by different rules; the reason names the one for the first
    // target.
    if (!targets->empty() &&
        std::all_of(targets->begin(), targets->end(), [&](const std::string& t) {
          return covering_edits_rule(rules, t) != nullptr;
        })) {
      return allow(allowed_by_rule(*covering_edits_rule(rules, targets->front())));
    }
    for (const std::string& target : *targets) {
      if (inside(target)) continue;
      if (dont_ask) {
        return Blocked{
            fmt::format("the session runs with \"don't ask\" and {} is outside the project",
                        home_relative_path(target))};
      }
      return Ask{outside_project_card(request_, target)};
    }
    // Reached in manual mode alone: every target is inside the project, and the other modes have
    // returned at the fence above.
    return Ask{manual_edit_card(request_, context_.project_path)};
  }

  static constexpr std::string_view kNoteOps[] = {"search", "append", "list", "read", "write"};

  const PermissionContext& context_;
  PermissionRequest request_;
  const DecisionServices& services_;
  LazyRules rules_;
};

// Whether the prefix, split at Unicode white space, has at least one word
// and its words are the command's first words, byte for byte.
bool prefix_matches(std::string_view prefix, const SimpleCommand& command) {
  // Owns the repaired text that prefix then views, so it has to live until the end of the
  // function.
  std::string repaired;
  if (!text::is_valid_utf8(prefix)) {
    repaired = text::to_valid_utf8(prefix);
    prefix = repaired;
  }
  std::size_t matched = 0;
  std::size_t word_start = std::string_view::npos;
  // Ends the word in progress, if there is one, and compares it with the command's next word.
  // Repeated white space finds no open word and passes. For the command words git, push, origin,
  // the prefix "git  push" matches two words and holds, while "git pu" fails at the second,
  // because a word must be equal and not just a beginning.
  const auto close_word = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return true;
    const std::string_view word = prefix.substr(word_start, end - word_start);
    word_start = std::string_view::npos;
    if (matched >= command.size() || command[matched] != word) return false;
    ++matched;
    return true;
  };
  for (std::size_t i = 0; i < prefix.size();) {
    char32_t c = 0;
    const std::size_t size = text::decode(prefix, i, c);
    if (text::is_whitespace(c)) {
      if (!close_word(i)) return false;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += size;
  }
  // The last word has no white space after it and is closed here. The call must stand before the
  // count, as it raises matched: for the prefix "git" the count is still 0 until then.
  return close_word(prefix.size()) && matched > 0;
}

}  // namespace

DecisionServices default_decision_services() {
  DecisionServices services;
  services.workspace_has_team_service = [](std::string_view project_path) -> std::optional<bool> {
    const projects::WorkspaceEnv env = projects::default_workspace_env();
    auto id = projects::workspace_id_of_project(env, project_path);
    if (!id) return std::nullopt;
    auto workspace = projects::find_workspace(env, *id);
    if (!workspace) return std::nullopt;
    // The two failed lookups above give nullopt; false is kept for a workspace that was found and
    // has no connection.
    return workspace->nimbra.has_value();
  };
  services.bypass_guard_enabled = []() -> Result<bool> {
    auto dir = app_data_dir();
    if (!dir) return fail(dir.error());
    auto loaded = settings::load_settings(*dir);
    if (!loaded) return fail(loaded.error());
    // Settings without an intake section leave the guard on.
    return !loaded->intake || loaded->intake->bypass_guard;
  };
  services.session_rules = &session_rules();
  return services;
}

PermissionVerdict decide_tool_permission(const PermissionContext& context,
                                         const PermissionRequest& request,
                                         const DecisionServices& services) {
  return Decision(context, request, services).run();
}

ToolCallKind classify_tool_call(const PermissionRequest& request) {
  const std::string_view tool = request.tool;
  if (tool == "bash" || tool == "shell" || tool == "powershell") {
    // A call without a command is still a command, with empty text, so it is judged by the command
    // checks and not as some other tool.
    return CommandCall{std::string(string_member(request.input, "command").value_or(""))};
  }
  if (tool == "edit" || tool == "write") {
    auto path = string_member(request.input, "path");
    if (!path) path = string_member(request.input, "file_path");
    if (!path) return EditCall{std::nullopt};
    return EditCall{std::vector<std::string>{resolve_against(request.cwd, *path)}};
  }
  if (tool == "apply_patch") {
    auto patch = string_member(request.input, "patch");
    if (!patch) patch = string_member(request.input, "input");
    if (!patch) return EditCall{std::nullopt};
    auto targets = patch_edit_paths(*patch, request.cwd);
    // A patch that names no file is reported as unknown, not as an empty list. decide_edit would
    // find an empty list to be wholly inside the project and allow it in most modes, whereas
    // unknown targets lead to a question or a refusal.
    if (targets.empty()) return EditCall{std::nullopt};
    return EditCall{std::move(targets)};
  }
  return OtherCall{};
}

std::vector<std::string> patch_edit_paths(std::string_view patch, std::string_view base) {
  struct Marker {
    std::string_view prefix;
    std::size_t shortest;  // the line must be longer than this
  };
  static constexpr Marker kMarkers[] = {{"*** Add File: ", 13},
                                        {"*** Update File: ", 13},
                                        {"*** Delete File: ", 13},
                                        {"*** Move to: ", 12}};
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= patch.size()) {
    const std::size_t end = std::min(patch.find('\n', start), patch.size());
    std::string_view line = patch.substr(start, end - start);
    if (end < patch.size() && line.ends_with('\r')) line.remove_suffix(1);
    for (const Marker& marker : kMarkers) {
      if (line.size() > marker.shortest && line.starts_with(marker.prefix)) {
        // An update followed by a move adds both the old and the new path, so each is checked.
        // With the base "/p", "*** Move to: src/b.cc" gives "/p/src/b.cc". Repeated paths are
        // kept.
        paths.push_back(resolve_against(base, text::trim(line.substr(marker.prefix.size()))));
        break;
      }
    }
    // The last line may lack a newline and is read before the loop ends. After a final newline
    // there is one more round with an empty line, which matches no marker.
    if (end >= patch.size()) break;
    start = end + 1;
  }
  return paths;
}

std::vector<Rule> granted_rules(const PermissionContext& context, const SessionRules* sessions) {
  const auto file = current_rules_file(context.rules_file);
  std::vector<Rule> rules = project_rules_of(*file, project_key(context.project_path));
  if (sessions != nullptr) {
    std::vector<Rule> own = sessions->session_rules_of(context.session_id);
    // Moves out of a local copy, so the registry's own rules are untouched. Putting them last
    // makes a project rule the one that is found and named when both would match.
    rules.insert(rules.end(), std::make_move_iterator(own.begin()),
                 std::make_move_iterator(own.end()));
  }
  return rules;
}

// The result points into the given vector and is valid as long as that vector is neither changed
// nor destroyed; the same holds for covering_edits_rule.
const Rule* matching_command_rule(const std::vector<Rule>& rules, const SimpleCommand& command) {
  for (const Rule& rule : rules) {
    if (rule.kind == RuleKind::kCommand && prefix_matches(rule.text, command)) return &rule;
  }
  return nullptr;
}

const Rule* covering_edits_rule(const std::vector<Rule>& rules, std::string_view path) {
  for (const Rule& rule : rules) {
    if (rule.kind == RuleKind::kEdits && path_is_within(path, rule.text)) return &rule;
  }
  return nullptr;
}

bool is_root_seat_write(const PermissionRequest& request) {
  if (request.tool == "write" || request.tool == "edit") return true;
  return request.tool == "bash" && !is_read_only_seat_tool(request.tool, request.input);
}

}  // namespace quorvel::permissions
