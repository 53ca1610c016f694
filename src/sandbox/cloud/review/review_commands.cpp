/*
 * Answers a cloud task's change set as JSON, or carries out one action on that change set and
 * builds the session's refreshed view. Both paths load the saved record for the session id and
 * work out the changes from its sandbox branch through cloud_sandbox_branch. The action path also
 * holds the session's operations lock throughout, and goes on only when the base and head the user
 * reviewed equal the pair just worked out. It then hands a request to apply_cloud_changes and
 * reads the saved state again for the view. The registration at the end exposes both paths as
 * asynchronous commands.
 */
#include "sandbox/cloud/review/review_commands.h"

#include <mutex>

#include "platform/command/arguments.h"
#include "sandbox/land/sandbox_branch.h"
#include "sandbox/land/task_branch.h"
#include "sandbox/store/sandbox_locks.h"

namespace quorvel::sandbox::cloud {
namespace {

// Paired by index with kCloudCommitActionNames in the header: index 3 is "push" there and kPush
// here. An entry added or moved in one list needs the same change in the other, or a word would
// select a different action.
constexpr CloudCommitAction kActions[] = {CloudCommitAction::kApply,
                                          CloudCommitAction::kCommit,
                                          CloudCommitAction::kCommitPush,
                                          CloudCommitAction::kPush,
                                          CloudCommitAction::kBranch,
                                          CloudCommitAction::kBranchCommit,
                                          CloudCommitAction::kBranchCommitPush,
                                          CloudCommitAction::kCommitPr};

// Finds the word's index and takes the action at the same index. convert passes the word through
// ChoiceValue before calling this; a word matching no entry would give kApply.
CloudCommitAction action_named(std::string_view name) {
  for (std::size_t i = 0; i < kCloudCommitActionNames.size(); ++i) {
    if (kCloudCommitActionNames[i] == name) return kActions[i];
  }
  return CloudCommitAction::kApply;
}

// The reviewed pair must be the change set as it stands, with something in it.
Result<void> check_reviewed(const CloudCommitArguments& arguments, const git::ChangeSet& changes) {
  // The reviewed values are optional, and an absent one never equals a string, so leaving out
  // either the head or the base fails here just as a stale one does.
  if (changes.head.empty() || arguments.reviewed_head != changes.head ||
      arguments.reviewed_base != changes.base) {
    return fail(std::string(kChangesMovedSinceReview));
  }
  return ok();
}

// What the task's branch holds back, read without moving anything.
Result<std::vector<std::string>> held_back_paths(const State& record) {
  auto preview = QV_TRY(preview_held_back_paths(record.source, sandbox_branch_name(record.id)));
  // An absent preview counts as nothing held back, not as an error, so the action still gets its
  // answer.
  if (!preview) return std::vector<std::string>();
  return std::move(preview->held_back);
}

}  // namespace

// Takes both "commit-push" and {"commit-push": null} and gives kCommitPush for either. An object
// with two keys, or with a value other than null, goes whole to ChoiceValue, like any other JSON.
Result<CloudCommitAction> CloudCommitActionValue::convert(const command::Json& json) const {
  const command::arg::ChoiceValue names{words};
  // The size is tested before begin() is read, because an empty object has no first member to look
  // at.
  if (json.is_object() && json.size() == 1 && json.begin().value().is_null()) {
    return action_named(QV_TRY(names.convert(command::Json(json.begin().key()))));
  }
  return action_named(QV_TRY(names.convert(json)));
}

// Unlike cloud_commit, this takes no operations lock itself and saves nothing; the record is const
// and only serves to find the branch.
Result<nlohmann::ordered_json> cloud_review(std::string_view session_id) {
  const State record = QV_TRY(load_sandbox_manifest(session_id));
  return sandbox_branch_changes_json(QV_TRY(cloud_sandbox_branch(record)));
}

// The order matters: lock, load, work out the changes, record the count, compare with the review,
// apply, then read the state back. Each QV_TRY returns early, so an error in an earlier step keeps
// apply_cloud_changes from being called.
Result<SandboxView> cloud_commit(const CloudChangeServices& services,
                                 const CloudCommitArguments& arguments) {
  // Declared before the guard so that it is destroyed after it; the mutex has to outlive the guard
  // that unlocks it.
  auto ops = lock_sandbox_ops(arguments.session_id);
  std::lock_guard hold(*ops);
  State record = QV_TRY(load_sandbox_manifest(arguments.session_id));
  if (record.backend != SandboxBackend::kCloud) return fail(std::string(kNotACloudTask));
  const SandboxBranchChanges changes = QV_TRY(cloud_sandbox_branch(record));
  // The fresh count goes to checkpoint_sandbox before the review is compared. If the user reviewed
  // two files and the branch now changes three, the call is refused, but the record passed on
  // already carries 3.
  record.cloud_changed = changes.changes.files.size();
  QV_TRY_VOID(checkpoint_sandbox(record));
  QV_TRY_VOID(check_reviewed(arguments, changes.changes));

  CloudApplyRequest request;
  request.project = record.source;
  request.sandbox_branch = sandbox_branch_name(record.id);
  request.start_revision = record.start_commit;
  request.action = arguments.action;
  request.message = arguments.message;
  request.branch = arguments.branch;
  // Taken from the change set, not from the arguments: the check above has shown them equal, and
  // these are plain strings where the arguments are optional.
  request.reviewed_base = changes.changes.base;
  request.reviewed_head = changes.changes.head;
  request.pr_body = arguments.pr_body;
  const CloudApplyResult result = QV_TRY(apply_cloud_changes(services, request));

  // From here on the action has been carried out, so an error returned below does not mean that
  // nothing was applied.
  const auto held_back = QV_TRY(held_back_paths(record));
  // Loaded again because `record` dates from before the action; the changed files and the review
  // revision in the view come from this later state.
  const Metadata saved = QV_TRY(load_sandbox_state(arguments.session_id));
  SandboxView view;
  view.available = true;
  view.message = describe_left_out_files(result.message, arguments.action, held_back);
  view.phase = SandboxPhase::Ready;
  view.session_id = arguments.session_id;
  view.changed_files = saved.changed_files;
  view.cloud = true;
  view.review_revision = sandbox_branch_tree(saved);
  // The size of the change set as it was reviewed, counted before the action ran, whereas
  // changed_files above comes from the reloaded state.
  view.landed = changes.changes.files.size();
  view.branch = result.branch;
  return view;
}

// The cloud_commit handler copies `services` and `announce` into its closure, since it runs long
// after this function has returned.
void add_cloud_review_commands(std::vector<command::Command>& commands,
                               CloudChangeServices services, AnnounceView announce) {
  using namespace command::arg;
  constexpr command::CommandStyle kStyle{command::CommandKind::kAsynchronous,
                                         command::ErrorText::kWithCauses};
  commands.push_back(command::make_command(
      "cloud_review", kStyle,
      [](const std::string& session_id) -> Result<command::Json> {
        return command::Json(QV_TRY(cloud_review(session_id)));
      },
      text("sessionId")));
  // The argument descriptions after the handler must stay in the order of its parameters.
  // reviewedHead and reviewedBase have the same type, so swapping them would still compile and
  // then make the review comparison fail.
  commands.push_back(command::make_command(
      "cloud_commit", kStyle,
      [services, announce](shell::App* app, const std::string& session_id, CloudCommitAction action,
                           const std::optional<std::string>& message,
                           const std::optional<std::string>& branch,
                           const std::optional<std::string>& reviewed_head,
                           const std::optional<std::string>& reviewed_base,
                           const std::optional<std::string>& pr_body) -> Result<command::Json> {
        const SandboxView view =
            QV_TRY(cloud_commit(services, {session_id, action, message, branch, reviewed_head,
                                           reviewed_base, pr_body}));
        auto json = sandbox_view_to_json(view);
        // `announce` is empty by default, and calling an empty std::function throws. It also has
        // to see the JSON before the next line moves it away.
        if (announce && app) announce(*app, json);
        return command::Json(std::move(json));
      },
      app(), text("sessionId"), command::arg::Required<CloudCommitActionValue>{"action"},
      optional_text("message"), optional_text("branch"), optional_text("reviewedHead"),
      optional_text("reviewedBase"), optional_text("prBody")));
}

}  // namespace quorvel::sandbox::cloud
