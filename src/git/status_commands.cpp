/*
 * Registers the commands for git status, project initialisation, commit logs, branch comparison
 * and checkout heads. Each entry joins a name, a kind, a lambda that captures nothing and calls
 * one git function, and the readers that supply the lambda's arguments.
 */
#include "git/status_commands.h"

#include <cstdint>
#include <string>

#include "git/checkout_heads.h"
#include "git/commit_logs.h"
#include "git/project_status.h"
#include "git/working_status.h"

namespace quorvel::git {
namespace {

using command::CommandKind;
using command::make_command;
namespace arg = command::arg;

// Every command below shares this kind, so a change here moves them all.
constexpr CommandKind kTask = CommandKind::kAsynchronous;

}  // namespace

void add_git_status_commands(std::vector<command::Command>& commands) {
  commands.push_back(make_command(
      "git_project_status", kTask, [](const std::string& cwd) { return project_git_status(cwd); },
      arg::text("cwd")));
  // Readers pair with parameters by position. All four are strings, so swapping two would still
  // compile and pass the wrong values.
  commands.push_back(make_command(
      "initialize_git_project", kTask,
      [](const std::string& cwd, const std::string& message, const std::string& name,
         const std::string& email) { return initialize_git_project(cwd, message, name, email); },
      arg::text("cwd"), arg::text("message"), arg::self_checked_text("name"), arg::text("email")));
  commands.push_back(make_command(
      "log_commits", kTask,
      [](const std::string& cwd, std::uint32_t limit, std::uint32_t skip,
         std::optional<bool> all_branches) {
        // Leaving out "allBranches" means false.
        return log_commits(cwd, limit, skip, all_branches.value_or(false));
      },
      arg::text("cwd"), arg::u32("limit"), arg::u32("skip"), arg::optional_yes_no("allBranches")));
  commands.push_back(make_command(
      "log_branch_commits", kTask,
      [](const std::string& cwd, std::uint32_t limit, std::uint32_t skip) {
        return log_branch_commits(cwd, limit, skip);
      },
      arg::text("cwd"), arg::u32("limit"), arg::u32("skip")));
  commands.push_back(make_command(
      "compare_branch", kTask,
      [](const std::string& cwd, const std::string& branch) { return compare_branch(cwd, branch); },
      arg::text("cwd"), arg::text("branch")));
  commands.push_back(make_command(
      "work_status", kTask, [](const std::string& cwd) { return work_status(cwd); },
      arg::text("cwd")));
  // The return type is spelled out because QV_TRY can return an error early, while the normal path
  // returns JSON; deduction could not join the two.
  commands.push_back(make_command(
      "checkout_heads", kTask,
      [](const std::vector<std::string>& paths) -> Result<nlohmann::ordered_json> {
        return to_json(QV_TRY(checkout_heads(paths)));
      },
      arg::texts("paths")));
}

}  // namespace quorvel::git
