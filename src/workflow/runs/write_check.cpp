/*
 * Decides whether a tool call may go ahead on the checkout a run holds, answering with nothing for
 * yes and a sentence for no. check_run_write first settles who is calling, then picks the rule
 * from the last attempt's stage. Worker file edits go through check_write_path, which tests the
 * path lexically, then through symbolic links, then against the contract; verify steps compare the
 * command with the list from check_commands. No state is kept between calls.
 */
#include "workflow/runs/write_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <variant>

#include "workflow/engine/manifests.h"

namespace quorvel::workflow {
namespace {

namespace fs = std::filesystem;

// Whether `path` lies inside `root` (or is it), by whole components.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    // Comparing whole components keeps /w/repo2 from counting as inside /w/repo, which a string
    // prefix test would accept.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Drops "." components; `path` is absolute.
fs::path without_dots(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

// symlink_status does not follow the link, so a dangling link counts as existing; resolve_existing
// then fails in canonical instead of taking the link for a new name.
bool exists_or_is_link(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The target with its nearest existing ancestor (or itself) resolved
// through symbolic links, the rest appended.
std::variant<fs::path, std::string> resolve_existing(const fs::path& target) {
  fs::path head = target;
  fs::path rest;
  while (!exists_or_is_link(head)) {
    // At the file system root parent_path returns the same path, so the walk would never end
    // without this test.
    if (!head.has_relative_path()) return std::string(kWriteNoParent);
    // With only /w/repo existing, /w/repo/new/a.cpp gives a rest of a.cpp, then new/a.cpp. Joining
    // an empty path would add a trailing separator, hence the test for empty.
    rest = rest.empty() ? head.filename() : head.filename() / rest;
    head = head.parent_path();
  }
  std::error_code error;
  fs::path resolved = fs::canonical(head, error);
  if (error) return error.message();
  return rest.empty() ? resolved : resolved / rest;
}

std::optional<std::string> check_write_path(const WorkflowRun& run, const nlohmann::json* input) {
  if (!input || !input->is_object()) return std::string(kWriteHasNoPath);
  const auto found = input->find("path");
  if (found == input->end() || !found->is_string()) return std::string(kWriteHasNoPath);
  const fs::path path(found->get<std::string>());
  // A ".." is refused even in src/../a.cpp, which stays inside, because after a symbolic link it
  // need not lead back to the directory named before it.
  for (const auto& part : path) {
    if (part == "..") return std::string(kWriteEscapes);
  }
  fs::path root = run.sandbox ? fs::path("/workspace") : fs::path(run.workspace);
  fs::path target = without_dots(path.is_absolute() ? path : root / path);
  root = without_dots(root);
  if (!lies_within(target, root)) return std::string(kWriteEscapes);
  std::error_code error;
  // Sandbox paths, and a root that does not exist, get the lexical test alone.
  if (!run.sandbox && fs::exists(root, error)) {
    fs::path resolved_root = fs::canonical(root, error);
    if (error) return error.message();
    auto resolved = resolve_existing(target);
    if (auto* sentence = std::get_if<std::string>(&resolved)) return *sentence;
    target = std::get<fs::path>(resolved);
    // Both sides are canonical from here on: if /w links to /data, a target resolved to
    // /data/repo/a.cpp would not lie within /w/repo.
    root = resolved_root;
    if (!lies_within(target, root)) return std::string(kWriteEscapes);
  }
  const fs::path relative = target.lexically_relative(root);
  if (relative.empty() || relative == ".") return std::string(kWriteIsRoot);
  if (run.route >= run.contracts.size()) return std::string(kWriteOutsideContract);
  const Contract& contract = run.contracts[run.route];
  const std::string text = relative.generic_string();
  const auto matches = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
      return engine::contract_path_matches(text, pattern);
    });
  };
  // A path that matches both lists is refused, and an empty allowed list refuses every path.
  if (!matches(contract.allowed_paths) || matches(contract.frozen_paths)) {
    return std::string(kWriteOutsideContract);
  }
  return std::nullopt;
}

// The commands a verify step may run.
std::vector<std::string> check_commands(const WorkflowRun& run, WorkflowStage stage) {
  std::vector<std::string> commands;
  const auto add = [&](const std::vector<std::string>& more) {
    commands.insert(commands.end(), more.begin(), more.end());
  };
  // Integration takes the commands of every contract; another stage takes only those of the
  // contract at route, or none when route is past the end.
  if (stage == WorkflowStage::integration_verify) {
    for (const auto& contract : run.contracts) add(contract.verification);
  } else if (run.route < run.contracts.size()) {
    add(run.contracts[run.route].verification);
  }
  if (!run.sensor_baseline.empty()) add(run.sensors);
  add(run.advisory);
  return commands;
}

}  // namespace

std::string_view holder_status_words(WorkflowStatus status) {
  switch (status) {
    case WorkflowStatus::running:
      return "still running";
    case WorkflowStatus::paused:
      return "paused";
    case WorkflowStatus::cancelling:
      return "still being cancelled";
    case WorkflowStatus::needs_reconciliation:
      return "interrupted when its executor disconnected, and waiting to be reconciled or "
             "cancelled";
    case WorkflowStatus::completed:
    case WorkflowStatus::blocked:
    case WorkflowStatus::cancelled:
      break;
  }
  return "finished";
}

std::optional<std::string> check_run_write(const WorkflowRun& run, const WriteCall& call) {
  // A question passes before the ownership test, so a session may ask one while another holds the
  // checkout.
  if (call.tool == "ask_user_question") return std::nullopt;
  if (call.session_id != run.session_id) {
    return fmt::format(
        "The workflow \u201c{}\u201d ({}) in another task owns this worktree and is {}. Open that "
        "task's runs in Workflows and finish or cancel it before changing files here.",
        run.title, run.workflow, holder_status_words(run.status));
  }
  if (run.attempts.empty()) return std::string(kNoActiveExecution);
  const WorkflowAttempt& last = run.attempts.back();
  const bool may_act =
      run.status == WorkflowStatus::running || run.status == WorkflowStatus::paused;
  // A paused run may still act while its last attempt is running; the id of an earlier attempt is
  // refused even if the run goes on.
  if (!may_act || !call.execution_id || *call.execution_id != last.id || last.status != "running") {
    return std::string(kOnlyActiveExecution);
  }
  switch (last.stage) {
    case WorkflowStage::worker:
      if (call.tool == "bash") return std::nullopt;
      if (call.tool == "write" || call.tool == "edit") return check_write_path(run, call.input);
      return std::string(kToolNotForWorker);
    case WorkflowStage::verify:
    case WorkflowStage::integration_verify: {
      if (call.tool == "bash" && call.input && call.input->is_object()) {
        const auto command = call.input->find("command");
        if (command != call.input->end() && command->is_string()) {
          const auto commands = check_commands(run, last.stage);
          // The whole string must equal a listed command: with "make test" listed, "make test -j4"
          // is refused.
          if (std::find(commands.begin(), commands.end(), command->get<std::string>()) !=
              commands.end()) {
            return std::nullopt;
          }
        }
      }
      return std::string(kOnlyVerification);
    }
    default:
      return std::string(kReadOnlyRole);
  }
}

}  // namespace quorvel::workflow
