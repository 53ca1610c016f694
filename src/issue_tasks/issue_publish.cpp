/*
 * Takes a finished issue task to a draft pull request on GitHub, but only when the squashed work
 * matches the files the run's final gate checked. publish_issue_task runs the path in order: look
 * for an earlier pull request, checkpoint and squash under the sandbox lock, compare with the
 * gate, check the start commit, push, record the Opening state, create, confirm. Comparisons come
 * before the push, so a refusal there leaves origin untouched. Failures are split in two kinds:
 * refusals, where no pull request can have come from this attempt, and outcomes marked
 * maybe_opened, where GitHub has to be asked again.
 */
#include "issue_tasks/issue_publish.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/ids.h"
#include "base/text.h"
#include "git/runner.h"
#include "issue_tasks/issue_pull_request.h"
#include "issue_tasks/issue_references.h"
#include "platform/process/run.h"
#include "sandbox/cloud/review/cloud_checkpoint.h"
#include "sandbox/management/repository_lookups.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/working_state.h"
#include "workflow/runs/launch_registry.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/evidence_reads.h"
#include "workflow/summaries/project_keys.h"
#include "workflow/summaries/pull_request_draft.h"
#include "workflow/summaries/task_commit.h"

namespace quorvel::issue_tasks {
namespace {

namespace fs = std::filesystem;

// Stands in the body between the reference line and the drafted text, and is there even when
// nothing was drafted.
constexpr std::string_view kOpenedNote =
    "Opened as a draft by a Quorvel issue task. The first contract wrote a test that failed on the "
    "untouched code; the run's last gate ran it and saw it pass.";

// The leading false is maybe_opened: use refusal only where this attempt cannot have created a
// pull request. Once `gh pr create` may have run, the result has to be built with true instead.
FailedPullRequest refusal(std::string message) { return {false, std::move(message)}; }
FailedPullRequest refusal(const Error& error) { return {false, with_causes(error)}; }

// GitHub closes the referenced issue when a pull request whose body has such a keyword before the
// reference is merged into the default branch. Either word has that effect; the kind only picks
// the wording.
std::string_view closing_keyword(const TriageIssue& issue) {
  return issue.kind == IssueKind::bug ? "Fixes" : "Closes";
}

// Translates the workflow's file entry into the form the gate comparison takes. Both identities
// are carried over: `identity` for the bytes git stores, `crlf_identity` so that
// explain_gate_mismatch can recognise a file that differs from the gate's only in its line
// endings. A kind that is neither file nor deleted becomes link_or_submodule.
ChangedFile changed_file(const workflow::ChangedTaskFile& file) {
  ChangedFile changed;
  changed.path = file.path;
  changed.identity = file.hash;
  changed.crlf_identity = file.crlf_hash;
  changed.start_had_crlf = file.old_used_crlf;
  changed.kind = file.kind == workflow::TaskFileKind::file ? ChangedFileKind::file
                 : file.kind == workflow::TaskFileKind::deleted
                     ? ChangedFileKind::deleted
                     : ChangedFileKind::link_or_submodule;
  return changed;
}

// `git check-attr -z` of the three attributes for `path` as the start
// commit's .gitattributes set them. git before 2.40 has no --source, so then
// the attributes are read from a private index holding the start commit.
std::optional<std::string> start_attributes(const std::string& project, const std::string& start,
                                            const std::string& path) {
  // The `--` ends the attribute names, so a path that looks like an attribute or an option is
  // still read as a path.
  const std::vector<std::string> names = {"eol", "ident", "working-tree-encoding", "--", path};
  std::vector<std::string> args = {"check-attr", "-z", "--source=" + start};
  args.insert(args.end(), names.begin(), names.end());
  // Any failure of the first form leads to the fallback, not just an unknown option, so a timeout
  // here costs a second attempt.
  if (auto output = run_git_timed(project, args)) return std::move(*output);
  // The random name keeps two calls at the same time from sharing an index file.
  const fs::path index = fs::temp_directory_path() / ("quorvel-attr-" + uuid_v4() + ".index");
  // GIT_INDEX_FILE points git at the temporary index, so read-tree fills that one and leaves the
  // user's staged changes alone. Without it, read-tree would replace the checkout's own index.
  auto in_index = [&](const std::vector<std::string>& arguments) -> std::optional<std::string> {
    auto command = git::new_git_command(project, arguments);
    command.env("GIT_INDEX_FILE", index.string());
    auto output = git::run_git_command(command, {.time_limit = std::chrono::seconds(30)}, project);
    if (!output || output->timed_out || !output->status.success()) return std::nullopt;
    return std::move(output->standard_output);
  };
  std::optional<std::string> found;
  // `--cached` reads .gitattributes from the index alone, so the index must hold the start
  // commit's tree first. If read-tree fails, `found` stays empty and the caller goes on without
  // attributes.
  if (in_index({"read-tree", start})) {
    std::vector<std::string> cached = {"check-attr", "-z", "--cached"};
    cached.insert(cached.end(), names.begin(), names.end());
    found = in_index(cached);
  }
  // The file may not exist when read-tree failed, so the removal uses the overload that reports an
  // error instead of throwing, and its result is dropped.
  std::error_code ignored;
  fs::remove(index, ignored);
  return found;
}

// "eol=crlf", "ident" or "working-tree-encoding={}" from check-attr's
// NUL-separated (path, attribute, value) groups; none without one.
std::optional<std::string> rewriting_attribute(std::string_view output) {
  // Splits on NUL. For "a.txt\0eol\0crlf\0" the fields are "a.txt", "eol" and "crlf": after the
  // last NUL `start` equals the size and the loop ends, so no empty fourth field appears. The
  // views point into `output`, which must outlive them.
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start < output.size();) {
    const auto end = output.find('\0', start);
    fields.push_back(output.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Steps by whole groups: with three attributes there are nine fields and i is 0, 3 and 6. The
  // bound i + 2 drops an incomplete group at the end.
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    const auto attribute = fields[i + 1];
    const auto value = fields[i + 2];
    // git prints "set" for an attribute named without a value, "unset" for one negated with a
    // minus and "unspecified" for one no pattern mentions. `ident` therefore counts only as "set",
    // while an encoding counts when it has a value of its own. The first match in output order is
    // returned.
    if (attribute == "eol" && value == "crlf") return "eol=crlf";
    if (attribute == "ident" && value == "set") return "ident";
    if (attribute == "working-tree-encoding" && !value.empty() && value != "unset" &&
        value != "unspecified")
      return fmt::format("working-tree-encoding={}", value);
  }
  return std::nullopt;
}

// Step 11: whether the start commit is on origin's default branch.
std::optional<FailedPullRequest> check_start_on_origin(const IssueTask& task,
                                                       const std::string& start,
                                                       const std::string& base) {
  // A private ref named after the task holds the fetched tip, so tasks of one project do not
  // overwrite each other's.
  const std::string ref = "refs/quorvel/issue-base/" + task.id;
  // The empty `--refmap=` stops git from also updating the user's refs/remotes/origin branches.
  // The leading plus lets the fetch overwrite a ref left behind by an interrupted attempt, even if
  // origin's branch was rewritten since.
  if (auto fetched = run_git_timed(task.project, {"fetch", "--quiet", "--refmap=", "origin",
                                                  "+refs/heads/" + base + ":" + ref});
      !fetched)
    return refusal(fetched.error());
  // Only exit status 0 counts as yes; a git error or timeout reads as "not on the base" and
  // refuses. The question has to be asked before the ref is deleted below.
  const bool on_base =
      run_git_timed(task.project, {"merge-base", "--is-ancestor", start, ref}).has_value();
  (void)run_git_timed(task.project, {"update-ref", "-d", ref});
  // Pushing the squash commit also pushes its ancestors, so a start commit unknown to origin would
  // put the user's unpublished commits into the pull request.
  if (!on_base)
    return refusal(fmt::format(
        "The task started from commits that are not on origin/{}. Push them, or open the pull "
        "request yourself from the task's Git menu.",
        base));
  return std::nullopt;
}

// Step 12: the branch's head on origin after pushing the squash commit, or
// the identical branch already there.
Result<std::string> place_branch_on_origin(const IssueTask& task, const std::string& branch,
                                           const std::string& squash) {
  // ls-remote prints the object id, a tab and the ref name, so the first word is the id. No output
  // means the branch is not there; a failed call returns an error and is never taken for a missing
  // branch.
  const auto listed =
      QV_TRY(run_git_text(task.project, {"ls-remote", "origin", "refs/heads/" + branch}));
  const auto word_end = listed.find_first_of(" \t\r\n");
  const std::string remote_head = listed.substr(0, word_end);
  // The push is not forced: if someone creates the branch between the listing and the push, git
  // rejects an update that is not a fast-forward.
  if (remote_head.empty()) {
    (void)QV_TRY(run_git_timed(task.project,
                               {"push", "--quiet", "origin", squash + ":refs/heads/" + branch}));
    return squash;
  }
  // The branch exists, perhaps from an earlier attempt that stopped after its push. Its commit is
  // fetched to a private ref because its tree can only be read once the objects are here.
  const std::string ref = "refs/quorvel/issue-remote/" + task.id;
  (void)QV_TRY(run_git_timed(task.project, {"fetch", "--quiet", "--refmap=", "origin",
                                            "+refs/heads/" + branch + ":" + ref}));
  // The tree is resolved while the ref still exists, and a failure is held back until the ref is
  // deleted, so neither result leaves it behind.
  auto remote_tree = run_git_text(task.project, {"rev-parse", ref + "^{tree}"});
  (void)run_git_timed(task.project, {"update-ref", "-d", ref});
  if (!remote_tree) return fail(remote_tree.error());
  const auto tree = QV_TRY(run_git_text(task.project, {"rev-parse", squash + "^{tree}"}));
  // Trees are compared, not commits: a commit id also covers dates and message, so a second squash
  // of the same files can have another id. Equal trees mean equal file contents.
  if (*remote_tree != tree)
    return fail(fmt::format(
        "origin already has a branch {} that does not hold this change. Delete or rename it, then "
        "open the pull request again.",
        branch));
  // The id on origin is returned rather than `squash`, since the pull request's headRefOid will be
  // that one and create_and_confirm searches by it.
  return remote_head;
}

// Steps 2 to 6, under the sandbox operations lock: the cloud task's work
// checkpointed into the checkout and squashed on its start commit.
Result<SquashedWork> checkpoint_and_squash(const IssueTaskServices& services, const IssueTask& task,
                                           const std::string& message) {
  // The lock covers loading the manifest, both checkpoints and the squash, so the branch cannot be
  // moved by another holder between being saved and being read. It is released on return: the gate
  // comparison and the network steps work on the finished commit.
  const auto ops = sandbox::lock_sandbox_ops(task.session_id);
  std::lock_guard hold(*ops);
  // Loaded after the lock is taken, so the state is not one that an earlier holder has since
  // replaced. The cloud checkpoint comes first because the local one and the squash have to see
  // the work it brings.
  auto state = QV_TRY(sandbox::load_sandbox_manifest(task.session_id));
  (void)QV_TRY(sandbox::cloud::request_cloud_checkpoint(state, false, {},
                                                        services.cloud_changes.change_lock));
  QV_TRY_VOID(sandbox::checkpoint_sandbox(state));
  if (!state.start_commit) return fail(std::string(sandbox::cloud::kTaskNotStarted));
  return squash_task_work(state.source, sandbox::sandbox_branch_name(task.session_id),
                          *state.start_commit, message);
}

// Steps 15 and 16: create the draft, then ask GitHub whether it is there.
PullRequestOutcome create_and_confirm(const IssueTaskServices& services, const IssueTask& task,
                                      const std::string& branch, const std::string& base,
                                      const std::string& head, const std::string& body) {
  // A failed create does not end the method. gh can report an error after GitHub took the request,
  // or because a pull request is already there, so the error is kept and the lookup decides.
  std::optional<std::string> create_error;
  if (!services.cloud_changes.run_gh) {
    create_error = "gh is not available";
  } else if (auto created = services.cloud_changes.run_gh(
                 task.project, {"pr", "create", "--draft", "--head", branch, "--base", base,
                                "--title", issue_pull_request_title(task.issue), "--body", body});
             !created) {
    create_error = with_causes(created.error());
  }
  // Searching with `head` accepts only a pull request whose tip is the commit just placed, not an
  // older one of the same branch name. A hit wins even over a create error.
  auto found = find_open_pull_request(services, task.project, branch, head);
  if (found && *found) return **found;
  // The rest is split by two facts: whether the lookup answered and whether create failed.
  // Answered without a hit and no error means GitHub's list lags behind; the other three cases
  // carry the create error, the lookup error or both. All four set maybe_opened, so the next
  // attempt looks before it creates.
  if (found && !create_error)
    return FailedPullRequest{
        true,
        fmt::format("GitHub accepted the pull request for {} but does not list it yet.", branch)};
  if (found)
    return FailedPullRequest{true, fmt::format("GitHub did not confirm the pull request for {}: {}",
                                               branch, *create_error)};
  if (!create_error)
    return FailedPullRequest{true, fmt::format("GitHub did not confirm the pull request for {}: {}",
                                               branch, with_causes(found.error()))};
  return FailedPullRequest{true, fmt::format("{}; asking about {} then failed too: {}",
                                             *create_error, branch, with_causes(found.error()))};
}

}  // namespace

// Keeps two results apart: an error when the store could not be read, and an empty optional when
// it holds no usable record. publish_issue_task refuses in both cases, but with different
// messages.
Result<std::optional<GateFiles>> read_final_gate_files(const fs::path& database,
                                                       std::string_view session_id) {
  auto files = QV_TRY(workflow::store::read_triage_verified_files(database, session_id));
  if (!files) return std::optional<GateFiles>();
  return std::optional<GateFiles>(GateFiles(files->begin(), files->end()));
}

// Creates the commit without pushing it. The file list comes from the same call as the commit id,
// so what is compared with the gate describes the commit that is later pushed.
Result<SquashedWork> squash_task_work(const fs::path& checkout, std::string_view branch,
                                      std::string_view start, std::string_view message) {
  auto made = QV_TRY(workflow::commit_task_work(checkout, branch, start, message));
  SquashedWork work;
  work.commit = std::move(made.commit_id);
  for (const auto& file : made.files) work.files.push_back(changed_file(file));
  return work;
}

// Takes no sandbox lock itself and reads the manifest from the store on each call. A manifest
// without a start commit is an error, not an empty string.
Result<std::string> sandbox_start_commit(const IssueTask& task) {
  const auto state = QV_TRY(sandbox::load_sandbox_manifest(task.session_id));
  if (!state.start_commit) return fail(std::string(sandbox::cloud::kTaskNotStarted));
  return *state.start_commit;
}

// Goes from the most specific cause to the least. Attributes come first because eol=crlf also
// shows up as a line ending difference and would otherwise get the vaguer second message.
// Attributes that could not be read just skip that step.
std::string explain_gate_mismatch(const std::string& project, const std::string& start,
                                  const ChangedFile& file,
                                  const std::optional<std::string>& gate_identity) {
  if (auto output = start_attributes(project, start, file.path)) {
    if (auto attribute = rewriting_attribute(*output))
      return fmt::format(
          "{} is checked out with {} (the repository's .gitattributes), which rewrites its bytes "
          "as git writes them, so the file the run's final gate checked is not the one git stores "
          "for the pull request. {}",
          file.path, *attribute, kGateSuffix);
  }
  // Either sign is enough: the CRLF form of the stored file has the identity the gate saw, or the
  // start commit's file had CRLF endings. The first test needs a value on the left, since two
  // empty optionals would compare equal.
  if ((file.crlf_identity && file.crlf_identity == gate_identity) || file.start_had_crlf)
    return fmt::format(
        "{} had its CRLF line endings changed to LF as the task's work was saved: the "
        "repository's .gitattributes mark it as text, so git normalized the endings the run's "
        "final gate checked. {}",
        file.path, kGateSuffix);
  return fmt::format("{} is not what the run's final gate checked: it changed after the gate. {}",
                     file.path, kGateSuffix);
}

// Expects the caller to hold the task's lock and to record the outcome; the only state written to
// the record here is Opening. Any return before create_and_confirm, apart from the lookup for a
// resumed task, is a plain refusal or a pull request already found.
PullRequestOutcome publish_issue_task(const IssueTaskServices& services, const IssueTask& task,
                                      const std::string& branch) {
  // Both states mean an earlier attempt got as far as the push and may have reached GitHub.
  const bool resumed = std::holds_alternative<pull_request::Opening>(task.pull_request) ||
                       std::holds_alternative<pull_request::MaybeOpened>(task.pull_request);
  if (resumed) {
    // No head is given, as this attempt has not made or placed a commit yet; any open pull request
    // of the branch counts. Asking first avoids a new checkpoint and a second create.
    auto found = find_open_pull_request(services, task.project, branch, std::nullopt);
    if (!found)
      return FailedPullRequest{
          // True although nothing was created now: the earlier attempt's result is still unknown,
          // and a plain refusal would lose that.
          true, fmt::format("GitHub did not say whether {} has a pull request: {}", branch,
                            with_causes(found.error()))};
    if (*found) return **found;
  }

  // Title and reference line serve twice, in the squash commit's message and in the pull request,
  // so the two agree.
  const std::string title = issue_pull_request_title(task.issue);
  const std::string reference_line =
      fmt::format("{} {}", closing_keyword(task.issue), task.issue.reference);
  auto work = checkpoint_and_squash(services, task, fmt::format("{}\n\n{}", title, reference_line));
  if (!work) return refusal(work.error());

  const auto database = workflow::workflow_database_path();
  if (!database) return refusal(database.error());
  auto gate = read_final_gate_files(*database, task.session_id);
  if (!gate) return refusal(gate.error());
  // No record is a refusal, not a pass: without it nothing shows that the gate saw these files.
  if (!*gate) return refusal(std::string(kNoGateRecord));

  // Neither a GateRefusal nor a GateMismatch means the comparison passed and the method goes on.
  const auto compared = compare_work_with_gate(work->files, **gate);
  if (const auto* refused = std::get_if<GateRefusal>(&compared)) return refusal(refused->message);
  if (const auto* mismatch = std::get_if<GateMismatch>(&compared)) {
    auto start = sandbox_start_commit(task);
    if (!start) return refusal(start.error());
    // The mismatch path has to be one of work->files, as the iterator is dereferenced directly. In
    // the gate's map it may be missing, which is passed on as an empty identity.
    const auto file = std::ranges::find(work->files, mismatch->path, &ChangedFile::path);
    const auto seen = (*gate)->find(mismatch->path);
    return refusal(explain_gate_mismatch(task.project, *start, *file,
                                         seen != (*gate)->end() ? seen->second : std::nullopt));
  }
  // Has to stay ahead of place_branch_on_origin, since the push itself can start CI.
  if (const auto automation = automation_paths(work->files); !automation.empty()) {
    // At most six paths are named: with nine the first six are copied, with two both are, and min
    // keeps the end iterator inside the list.
    const std::vector<std::string> shown(
        automation.begin(), automation.begin() + std::min<std::size_t>(automation.size(), 6));
    return refusal(fmt::format(
        "The change touches what CI or the repository's automation runs ({}), so the task did not "
        "push it: a pushed branch can run CI with the repository's secrets. Review it in the task "
        "and open the pull request from its Git menu.",
        fmt::join(shown, ", ")));
  }

  const auto base =
      sandbox::github_default_branch(task.project, services.github.env, services.github.tools);
  if (!base) return refusal(base.error());
  const auto start = sandbox_start_commit(task);
  if (!start) return refusal(start.error());
  // The last check before origin is changed.
  if (auto refused = check_start_on_origin(task, *start, *base)) return *refused;
  const auto head = place_branch_on_origin(task, branch, work->commit);
  if (!head) return refusal(head.error());

  // From here the branch is on origin: the record says so before GitHub is asked.
  IssueTask opening = task;
  // Read again because checkpoint, fetch and push take time and other fields may have been written
  // meanwhile. If the read fails, the caller's copy is used.
  if (auto fresh = read_issue_task(task.id)) opening = std::move(*fresh);
  // Saved before the create, so that a process ending between the two leaves a record that makes
  // the next attempt look for the pull request first. If the save fails nothing is created; a
  // retry then finds the pushed branch and accepts it when its tree is equal.
  opening.pull_request = pull_request::Opening{branch};
  if (auto written = write_issue_task(opening); !written) return refusal(written.error());

  // The drafted text is optional: if the active run state is unknown, a run is active or drafting
  // fails, it stays empty and the pull request is still opened.
  std::string drafted;
  std::vector<std::string> paths;
  for (const auto& file : work->files) paths.push_back(file.path);
  // As for the page's draft: none while the task still has work under way.
  const auto active = workflow::session_has_active_run(*database, task.session_id);
  if (active && !*active) {
    if (auto draft = workflow::draft_workflow_pull_request(
            *database, task.session_id, std::string(workflow::kSandboxKeyPrefix) + task.session_id,
            paths, workflow::local_checkout_states());
        draft && *draft)
      drafted = (*draft)->body;
  }
  const std::string body = fmt::format("{}\n\n{}\n\n{}", reference_line, kOpenedNote, drafted);
  // `*head` is the id on origin, which differs from work->commit when an equal branch was already
  // there.
  return create_and_confirm(services, task, branch, *base, *head, body);
}

}  // namespace quorvel::issue_tasks
