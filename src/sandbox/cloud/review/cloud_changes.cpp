/*
 * Compares a task's sandbox branch with its start commit, and carries out the user's choice of
 * what to do with that work. An apply runs in a fixed order under one lock: the snapshot is
 * applied first, then the branch is pushed, then the pull request is opened, and the first error
 * ends the sequence without undoing earlier steps. The remaining functions are pure text and JSON
 * helpers that shape the request's title and body, the review reply and the note on files held
 * back.
 */
#include "sandbox/cloud/review/cloud_changes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "git/runner.h"
#include "sandbox/cloud/cloud_git.h"
#include "sandbox/land/sandbox_branch.h"
#include "sandbox/land/task_branch.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;

bool is_blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

// The lines of `text` split at "\n", one "\r" before each end removed.
std::vector<std::string_view> message_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With "<=" a text that ends in "\n" yields a last empty line: "a\r\nb\n" gives "a", "b" and "".
  // An empty text gives one empty line, so the result is never empty and a caller may take its
  // front or back. The lines are views and live no longer than `text`.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a line that "\n" ended loses its "\r"; one at the very end of the text is kept.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

// "git push" with the arguments, bounded: a push that hangs on its remote
// (or on a credential helper) must not keep the change lock for ever.
Result<void> push(const CloudChangeServices& services, const fs::path& project, GitArgs args) {
  auto output = QV_TRY(run_git_bounded(git::new_git_command(project, std::move(args)), std::nullopt,
                                       services.push_limit));
  if (output.timed_out) return fail(std::string(kPushDidNotFinish));
  if (!output.status.success()) {
    std::string complaint = git_error_text(output);
    if (complaint.empty()) complaint = std::string(kGitRefused);
    return fail(fmt::format("{}: {}", kPushingLabel, complaint));
  }
  return ok();
}

// An absent body is passed as an empty argument, so gh has both title and body and need not ask
// for them.
Result<std::string> open_pull_request(const CloudChangeServices& services, const fs::path& project,
                                      const CloudApplyRequest& request) {
  const PullRequestText text = pull_request_text(request.message, request.pr_body);
  if (!services.run_gh) return fail(std::string(kNoCloudSandboxClient));
  auto output = QV_TRY(services.run_gh(
      project, {"pr", "create", "--title", text.title, "--body", text.body.value_or("")}));
  // gh writes the new pull request's address last.
  const auto lines = message_lines(text::trim(output));
  return std::string(text::trim(lines.back()));
}

}  // namespace

// The work counts as applied only when the receipt names the same base and head as the current
// change set and the checkout still matches it, so a newer checkpoint makes an old receipt void. A
// receipt that cannot be loaded fails the call, whereas a failed look at the checkout just means
// not applied.
Result<SandboxBranchChanges> cloud_sandbox_branch(const State& state) {
  if (!state.start_commit) return empty_sandbox_branch_changes(state.source);
  const std::string branch = sandbox_branch_name(state.id);
  SandboxBranchChanges changes =
      QV_TRY(sandbox_branch_changes(state.source, *state.start_commit, branch));
  const auto receipt = QV_TRY(load_applied_receipt(state.source, branch));
  if (receipt && receipt->base == changes.changes.base && receipt->head == changes.changes.head) {
    auto still = receipt_still_applied(state.source, *receipt);
    changes.applied = still && *still;
  }
  return changes;
}

nlohmann::ordered_json sandbox_branch_changes_json(const SandboxBranchChanges& changes) {
  nlohmann::ordered_json reply;
  reply["cwd"] = changes.project;
  reply["changes"] = git::serialize_file_changes(changes.changes);
  reply["applied"] = changes.applied;
  return reply;
}

// The title is the message's first line and the body is the rest: "Fix login\n\nKeep the session"
// gives "Fix login" and "Keep the session". A blank first line keeps the default title, and the
// lines after it still form the body.
PullRequestText pull_request_text(const std::optional<std::string>& message,
                                  const std::optional<std::string>& pr_body) {
  PullRequestText text{std::string(kDefaultPullRequestTitle), std::nullopt};
  std::vector<std::string_view> lines;
  if (message) lines = message_lines(*message);
  if (!lines.empty() && !text::trim(lines.front()).empty()) {
    text.title = std::string(text::trim(lines.front()));
  }
  if (!is_blank(pr_body)) {
    // The user's own body is taken as written, without trimming.
    text.body = *pr_body;
    return text;
  }
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Joins with "\n" between lines only; blank lines inside the body survive and the outer ones
    // are trimmed below.
    if (i > 1) rest += '\n';
    rest.append(lines[i]);
  }
  const std::string_view trimmed = text::trim(rest);
  if (!trimmed.empty()) text.body = std::string(trimmed);
  return text;
}

Result<CloudApplyResult> apply_cloud_changes(const CloudChangeServices& services,
                                             const CloudApplyRequest& request) {
  // Declared outside the condition so that the lock, when there is one, is held until the function
  // returns, across the pushes and the gh call too.
  std::unique_lock<git::ChangeLock> hold;
  if (services.change_lock) hold = std::unique_lock(*services.change_lock);
  // A failure here returns before anything reaches the remote.
  CloudApplyResult result = QV_TRY(apply_cloud_snapshot(request));
  const fs::path project = request.project;
  switch (request.action) {
    case CloudCommitAction::kCommitPush:
      QV_TRY_VOID(push(services, project, {"push"}));
      result.message = fmt::format("Committed the task's work on {} and pushed it.", result.branch);
      break;
    // A plain push keeps the message that the apply produced.
    case CloudCommitAction::kPush:
      QV_TRY_VOID(push(services, project, {"push"}));
      break;
    case CloudCommitAction::kBranchCommitPush:
      QV_TRY_VOID(push(services, project, {"push", "-u", "origin", result.branch}));
      result.message =
          fmt::format("Created {}, committed the task's work and pushed it.", result.branch);
      break;
    case CloudCommitAction::kCommitPr: {
      // The branch has to be on the remote before gh can open a request for it.
      QV_TRY_VOID(push(services, project, {"push", "-u", "origin", result.branch}));
      const std::string address = QV_TRY(open_pull_request(services, project, request));
      result.message = fmt::format("Opened a pull request for {}: {}", result.branch, address);
      break;
    }
    // The other actions end with the apply and need no remote.
    default:
      break;
  }
  return result;
}

std::string describe_left_out_files(std::string_view message, CloudCommitAction action,
                                    const std::vector<std::string>& left_out) {
  std::vector<std::string> others;
  bool attachments = false;
  for (const auto& path : left_out) {
    // Only the folder's own path matches; it gets a sentence of its own because its reason differs
    // from that of the credential files.
    if (path == kAttachmentsFolder) {
      attachments = true;
    } else {
      others.push_back(path);
    }
  }
  std::string note;
  if (others.size() == 1) {
    note = fmt::format(
        "Left out {}, which the task wrote: quorvel does not bring a file named like a credential "
        "into the project, or one that would displace such a file. It stays in the cloud sandbox.",
        others.front());
  } else if (others.size() > 1) {
    note = fmt::format(
        "Left out {}, which the task wrote: quorvel does not bring files named like credentials "
        "into the project, or files that would displace one. They stay in the cloud sandbox.",
        fmt::join(others, ", "));
  }
  if (attachments) {
    const std::string attachments_note = fmt::format(
        "Left out {}, which the task committed: quorvel does not bring what was attached to the "
        "task's prompts into the project. It stays in the cloud sandbox.",
        kAttachmentsFolder);
    // With both kinds held back, the file sentence comes first and the attachments sentence
    // follows after a space.
    note = note.empty() ? attachments_note : note + " " + attachments_note;
  }
  if (action == CloudCommitAction::kPush || note.empty()) return std::string(message);
  return fmt::format("{} {}", message, note);
}

}  // namespace quorvel::sandbox::cloud
