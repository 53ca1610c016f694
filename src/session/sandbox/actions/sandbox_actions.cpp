/*
 * Carries out one action on a session's cloud sandbox and answers the view to show afterwards.
 * run_sandbox_action is the way in: under the session's lock it loads the session's row, refuses a
 * session of another harness and passes the work to a helper or a callback. Merge, checkout and
 * pull request share act_on_landed_branch, which also takes the sandbox operations lock and looks
 * up where the task's branch landed before git runs. The callbacks in SandboxActionServices are
 * tested for being set before they are called. pause_after_credential_lapse goes through
 * run_sandbox_action too.
 */
#include "session/sandbox/actions/sandbox_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "events/session_log.h"
#include "git/branches.h"
#include "git/git_workspace.h"
#include "git/queries.h"
#include "git/runner.h"
#include "harness/pi/emission.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/land/handoff_branch.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_locks.h"
#include "session/session_manager.h"
#include "store/session_index.h"

namespace quorvel::sandbox {

namespace {

constexpr std::string_view kCurrentCheckout = "the current checkout";

Result<void> unbuilt() { return fail(std::string(kNoCloudSandboxClient)); }

// The reference borrows from `services` when that carries its own cloud, so `services` must
// outlive its use.
SandboxCloudServices& cloud_of(const SandboxActionServices& services) {
  return services.cloud ? *services.cloud : *installed_sandbox_cloud_services();
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Git's error output as the user reads it.
std::string git_error_text(const process::Output& output) {
  // Git's output is raw bytes, so it is made valid UTF-8 before it can become a message.
  return std::string(text::trim(text::to_valid_utf8(output.standard_error)));
}

// Callers test two things: a failed Result, where there is no output to read, and a nonzero exit
// status, where git ran and its error output says why.
Result<process::Output> run_git(const std::filesystem::path& dir, const git::Args& args) {
  auto command = git::new_git_command(dir, args);
  return git::run_timed(std::move(command), git::run_label(args), git::git_time_limit(args));
}

// The paths that `revisions` (git diff's own form) bring, as they are on
// the branch, in files the hand-off would hold back, named from the
// project. What git cannot tell leaves the list as it is: it only warns.
void add_held_back_changes(const LandedPlace& place, const std::vector<std::string>& revisions,
                           std::vector<std::string>& held) {
  // -z ends each field with a NUL and leaves paths unquoted. --no-renames keeps every record to
  // one path; a rename would carry two and put the loop below out of step.
  git::Args args = {"diff", "--raw", "-z", "--no-renames", "--no-abbrev", "--no-color"};
  args.insert(args.end(), revisions.begin(), revisions.end());
  args.push_back("--");
  auto diff = run_git(place.checkout, args);
  if (!diff || !diff->status.success()) return;
  const std::string& out = diff->standard_output;
  // Each change is ":{old mode} {new mode} {old id} {new id} {status}\0{path}\0".
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t header_end = out.find('\0', at);
    if (header_end == std::string::npos) break;
    const std::size_t path_end = out.find('\0', header_end + 1);
    // A cut-off record, or one that does not start with ":", ends the parse; paths already found
    // stay in the list.
    if (path_end == std::string::npos || out[at] != ':') break;
    const std::string header = out.substr(at + 1, header_end - at - 1);
    const std::string path = out.substr(header_end + 1, path_end - header_end - 1);
    at = path_end + 1;
    // In "100644 100755 ..." the text after the first space is read in base 8, giving the new mode
    // 0100755. A deleted file has the new mode 000000 and is skipped, as the branch leaves no such
    // file behind.
    const std::size_t space = header.find(' ');
    const auto new_mode = static_cast<std::uint32_t>(
        space == std::string::npos ? 0 : std::strtoul(header.c_str() + space + 1, nullptr, 8));
    if (new_mode != 0 && held_back_on_handoff(path, new_mode))
      held.push_back(place.name.empty() ? path : place.name + "/" + path);
  }
}

// A turn that runs, or sends waiting for one.
Result<void> refuse_while_working(session::SessionManager& manager, std::string_view session_id) {
  // Without a live session there is nothing to wait for. An idle turn with messages still queued
  // is refused as well.
  auto live = manager.live_session(session_id);
  if (live && (live->turn.busy() || live->queued > 0)) return fail(std::string(kWaitForTheAgent));
  return ok();
}

Result<SandboxView> start(const store::SessionIndexItem& row, const SandboxActionServices& services,
                          SandboxCloudServices& cloud) {
  // Both refusals come before start_agent, so neither an archived task nor a retired sandbox gets
  // its agent started.
  if (row.archived) return fail(std::string(kUnarchiveToStart));
  if (QV_TRY(sandbox_is_retiring_or_retired(row.session_id)))
    return fail(std::string(kStartRetiredSandbox));
  QV_TRY_VOID(services.start_agent ? services.start_agent(row) : unbuilt());
  return sandbox_summary(row.session_id, cloud);
}

Result<SandboxView> refresh(std::string_view session_id, SandboxCloudServices& cloud) {
  if (!QV_TRY(cloud_task_is_running(cloud, session_id)))
    return fail(std::string(kStartBeforeRefresh));
  (void)QV_TRY(checkpoint_cloud_sandbox(session_id, cloud));
  // The checkpoint's value is dropped but its failure ends the refresh. The summary is read last,
  // so that it follows the checkpoint.
  return sandbox_summary(session_id, cloud);
}

Result<std::string> merge_places(const std::vector<LandedPlace>& places, std::string_view branch,
                                 std::string_view title, const SandboxActionServices& services) {
  // An empty unique_lock owns nothing, so without a change lock the loop runs unlocked. With one,
  // the lock is held over all places, which keeps its other users out between the diff and the
  // merge.
  std::unique_lock<git::ChangeLock> held;
  if (services.change_lock) held = std::unique_lock(*services.change_lock);
  std::vector<std::string> merges;
  std::vector<std::string> conflicts;
  std::vector<std::string> tool_files;
  const std::string message = fmt::format("Merge {}: {}", branch, title);
  for (const auto& place : places) {
    const std::string label = landed_place_label(place);
    // This also gives the MERGE_HEAD test below its meaning: with no merge pending beforehand, one
    // found afterwards comes from this call.
    if (auto free = git::ensure_no_git_operation(place.checkout); !free)
      return fail(free.error().context("in " + label));
    auto current = QV_TRY(git::git_current_branch(place.checkout));
    const std::string checked_out = current ? *current : std::string(kCurrentCheckout);
    // Git would report merging a branch into itself as a success with nothing done. A checkout
    // without a current branch has no name to compare and goes on.
    if (current && *current == branch)
      return fail(fmt::format(
          "{} is checked out in {}. Check out the branch you want it merged into first.", branch,
          label));
    // What the branch brings since it left the checked-out one.
    add_held_back_changes(place, {"HEAD..." + std::string(branch)}, tool_files);
    // The diff must come first: once merged, the branch is an ancestor of HEAD and the three-dot
    // range is empty. --no-ff makes a merge commit even where HEAD could just move forward, so the
    // message with the task's title is recorded.
    auto merged = run_git(place.checkout, {"merge", "--no-ff", "-m", message, std::string(branch)});
    if (!merged) return fail(merged.error().context("git merge"));
    if (merged->status.success()) {
      merges.push_back(fmt::format("{} in {}", checked_out, label));
      continue;
    }
    // The exit status alone does not tell a conflict from a merge that git refused to begin. When
    // MERGE_HEAD exists the merge was begun, so it is left open for the user and the remaining
    // places are still tried.
    auto in_merge = run_git(place.checkout, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    if (in_merge && in_merge->status.success()) {
      conflicts.push_back(label);
      continue;
    }
    return fail(fmt::format("{}: {}", label, git_error_text(*merged)));
  }
  // One conflict decides the message: with the project merged and a nested "lib" in conflict, the
  // answer names "lib" alone. The note on held-back files is appended in both cases.
  return (conflicts.empty() ? merged_message(branch, merges)
                            : merge_conflict_message(branch, conflicts)) +
         held_back_changes_note(tool_files);
}

Result<std::string> check_out_places(const std::vector<LandedPlace>& places,
                                     std::string_view branch,
                                     const SandboxActionServices& services) {
  // The change lock is handed on in the guards, not held here as in merge_places; taking it here
  // too would risk locking it twice on one thread.
  const git::BranchGuards guards{.change_lock = services.change_lock,
                                 .ensure_no_git_operation = git::ensure_no_git_operation};
  std::vector<std::string> held;
  for (const auto& place : places) {
    // Two separate revisions compare HEAD's tree with the branch's, since a checkout replaces one
    // with the other; merge_places starts from the merge base instead. After the switch HEAD is
    // the branch and this diff would be empty.
    add_held_back_changes(place, {"HEAD", std::string(branch)}, held);
    QV_TRY_VOID(git::switch_branch(guards, place.checkout, std::string(branch), false));
  }
  return fmt::format("Checked out {}.", branch) + held_back_changes_note(held);
}

Result<std::string> open_pull_request(const State& state, const std::vector<LandedPlace>& places,
                                      std::string_view branch, const store::SessionIndexItem& row,
                                      const SandboxActionServices& services) {
  const bool in_project = std::any_of(places.begin(), places.end(),
                                      [](const LandedPlace& p) { return p.name.empty(); });
  if (!in_project) return fail(std::string(kNothingLandedInProject));
  const std::filesystem::path project = state.source;
  // The branch has to be on the remote before a pull request can name it as its head.
  auto pushed = run_git(project, {"push", "-u", "origin", std::string(branch)});
  if (!pushed) return fail(pushed.error().context("git push"));
  if (!pushed->status.success()) return fail(git_error_text(*pushed));
  if (!services.run_gh) return fail(std::string(kNoCloudSandboxClient));
  auto output = QV_TRY(services.run_gh(
      project, {"pr", "create", "--head", std::string(branch), "--title", row.title, "--body",
                fmt::format("Work from quorvel sandbox task {}.", row.session_id)}));
  // If the branch landed in the project and two nested repositories, this is 2, and the message
  // says that those two were not pushed.
  const auto nested = static_cast<std::size_t>(std::count_if(
      places.begin(), places.end(), [](const LandedPlace& p) { return !p.name.empty(); }));
  return pull_request_message(branch, text::trim(output), nested);
}

// Merge, checkout and pull request: their preamble, the work, and the
// landing service's view with the outcome.
Result<SandboxView> act_on_landed_branch(const store::SessionIndexItem& row, SandboxAction action,
                                         const SandboxActionServices& services) {
  // `ops` is declared before the guard, so the handle outlives the unlock. The caller already
  // holds the session's lock, and the two must keep being taken in that order.
  auto ops = lock_sandbox_ops(row.session_id);
  std::lock_guard hold(*ops);
  auto state = QV_TRY(load_sandbox_manifest(row.session_id));
  const std::string branch = sandbox_branch_name(row.session_id);
  // landing_source_tree is needed only once the git work is done, but it is checked here so that a
  // refusal comes before any repository changes.
  if (!services.landed_places || !services.landing_source_tree)
    return fail(std::string(kNoCloudSandboxClient));
  auto places = QV_TRY(services.landed_places(state, branch));
  std::string message;
  switch (action) {
    case SandboxAction::kMerge:
      message = QV_TRY(merge_places(places, branch, row.title, services));
      break;
    case SandboxAction::kCheckout:
      message = QV_TRY(check_out_places(places, branch, services));
      break;
    // Only kPullRequest arrives here, because run_sandbox_action sends just three actions to this
    // function. A further action routed here needs its own case.
    default:
      message = QV_TRY(open_pull_request(state, places, branch, row, services));
      break;
  }
  return services.landing_source_tree(row.session_id, branch, std::move(message));
}

Result<SandboxView> pause(session::SessionManager& manager, std::string_view session_id,
                          SandboxCloudServices& cloud) {
  // The check passed in accepts any turn and any queue length, so a working agent is no reason to
  // refuse the pause.
  auto taken = QV_TRY(manager.take_live_session(
      session_id, [](session::TurnState&, std::size_t) -> Result<void> { return ok(); }));
  // A live session is paused through the callable just returned; without one, the cloud sandbox is
  // stopped directly.
  if (taken) {
    QV_TRY_VOID((*taken)());
  } else {
    QV_TRY_VOID(stop_cloud_sandbox(session_id, cloud));
  }
  return sandbox_summary(session_id, cloud);
}

}  // namespace

// The enumerator's value is the index, so the names must stay in the enum's order: kMerge is 3 and
// gives "merge".
std::string_view sandbox_action_name(SandboxAction action) {
  return kSandboxActionNames[static_cast<std::size_t>(action)];
}

// The match is exact: "pullrequest" stands at index 5 and gives kPullRequest, while "Merge" gives
// nothing.
std::optional<SandboxAction> sandbox_action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSandboxActionNames.size(); ++i)
    if (kSandboxActionNames[i] == name) return static_cast<SandboxAction>(i);
  return std::nullopt;
}

std::string landed_place_label(const LandedPlace& place) {
  return place.name.empty() ? std::string("the project") : place.name;
}

std::string merged_message(std::string_view branch, const std::vector<std::string>& merges) {
  return fmt::format("Merged {} into {}.", branch, join(merges, "; "));
}

std::string merge_conflict_message(std::string_view branch,
                                   const std::vector<std::string>& labels) {
  return fmt::format(
      "Merging {} into {} needs a hand: open the Merge view there to settle the conflicts.", branch,
      join(labels, ", "));
}

std::string pull_request_message(std::string_view branch, std::string_view address,
                                 std::size_t nested_places) {
  if (nested_places == 0) return fmt::format("Opened a pull request for {}: {}", branch, address);
  return fmt::format("Opened a pull request for {}: {}. The branch in {} nested {} was not pushed.",
                     branch, address, nested_places,
                     nested_places == 1 ? "repository" : "repositories");
}

Result<SandboxView> run_sandbox_action(session::SessionManager& manager,
                                       std::string_view session_id, SandboxAction action,
                                       const SandboxActionServices& services) {
  auto session_lock = manager.session_lock_handle(session_id);
  std::lock_guard hold(*session_lock);
  auto row = QV_TRY(store::session_index().find_session_item(session_id));
  if (!row) return fail(std::string(kActionNoSession));
  if (!row->harness.is_pi_sandbox()) return fail(std::string(kNotASandboxTask));
  // This follows both refusals, so an unknown session or one outside a sandbox gets no lifecycle
  // update.
  QV_TRY_VOID(update_sandbox_lifecycle(session_id));
  if (action == SandboxAction::kStart) {
    // A failure here does not stop Start. Reconciling comes before the working check, so that the
    // check sees the state it leaves.
    auto reconciled = services.reconcile_agent ? services.reconcile_agent(session_id) : ok();
    if (!reconciled)
      log::warn(kSessionSandboxLogTarget, "sandbox {}: reconciling before Start: {}", session_id,
                reconciled.error().chain());
  }
  if (action != SandboxAction::kPause) QV_TRY_VOID(refuse_while_working(manager, session_id));
  auto& cloud = cloud_of(services);
  switch (action) {
    case SandboxAction::kStart:
      return start(*row, services, cloud);
    case SandboxAction::kRefresh:
      return refresh(session_id, cloud);
    case SandboxAction::kLand:
      if (!services.land_changes) return fail(std::string(kNoCloudSandboxClient));
      return services.land_changes(session_id);
    case SandboxAction::kMerge:
    case SandboxAction::kCheckout:
    case SandboxAction::kPullRequest:
      return act_on_landed_branch(*row, action, services);
    case SandboxAction::kPause:
      return pause(manager, session_id, cloud);
    case SandboxAction::kRetire:
      QV_TRY_VOID(services.retire_sandbox ? services.retire_sandbox(session_id) : unbuilt());
      return sandbox_summary(session_id, cloud);
  }
  // Every enumerator returns inside the switch; only a value outside the enum gets this far.
  return fail(std::string(kNotASandboxTask));
}

void pause_after_credential_lapse(session::SessionManager& manager, shell::App& app,
                                  std::string_view session_id, std::string_view notice,
                                  const SandboxActionServices& services) {
  // The log numbers the notice under its own lock, so it never shares a
  // number with the live agent's events.
  events::AgentEvent event;
  event.id = uuid_v7();
  event.session_id = std::string(session_id);
  event.harness = events::HarnessKind::pi_sandbox();
  event.ts = now_iso8601();
  event.payload = events::payload::HostNotice{.text = std::string(notice)};
  auto stored = events::session_logs().append_numbered_event(session_id, std::move(event));
  // The stored copy is emitted, not the event built above, because the log gave it its number.
  if (stored) {
    (void)pi::emit_agent_event(app, *stored);
  } else {
    log::warn(kSessionSandboxLogTarget,
              "sandbox {}: the lapsed credential was not written to the transcript: {}", session_id,
              stored.error().chain());
  }
  // Pause skips the working check, so this also works in the middle of a turn. It takes the
  // session's lock itself, and runs after the notice so that the transcript gives the reason
  // first.
  if (auto paused = run_sandbox_action(manager, session_id, SandboxAction::kPause, services);
      !paused)
    log::warn(kSessionSandboxLogTarget, "sandbox {}: pausing after the credential lapsed: {}",
              session_id, paused.error().chain());
  emit_sandbox_lifecycle(app, session_id, SandboxPhase::Stopped, kCredentialLapsedPaused);
}

}  // namespace quorvel::sandbox
