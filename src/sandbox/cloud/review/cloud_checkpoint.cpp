/*
 * Asks the cloud service to checkpoint a task, brings the resulting branch into the project and
 * counts the files it changed. A reply passes through parsing and a check of its branch and remote
 * names before git sees either of them. The import then runs under the repository change lock, and
 * a start commit it finds is written into the caller's state. A wrapper around the task services
 * puts this behind the general sandbox interface and passes the updated state on.
 */
#include "sandbox/cloud/review/cloud_checkpoint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/text.h"
#include "sandbox/cloud/cloud_git.h"
#include "sandbox/cloud/review/cloud_changes.h"
#include "sandbox/cloud/task_branch_fetch.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/cloudflare/free_sandbox_wait.h"
#include "sandbox/land/task_branch.h"

namespace quorvel::sandbox::cloud {
namespace {

using Json = nlohmann::ordered_json;

// A missing member and one of another type both give none, so the parser reports them with the
// same message.
std::optional<std::string> string_member(const Json& reply, const char* key) {
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Both the 409 and the exact code are needed; another 409 goes on to the capacity and error checks
// of the caller.
bool runtime_not_ready(std::uint16_t status, const Json& body) {
  if (status != 409 || !body.is_object()) return false;
  const auto code = body.find("code");
  return code != body.end() && code->is_string() && code->get<std::string>() == "RUNTIME_NOT_READY";
}

// The ready-only checkpoint: the tries and waits of a task call while no
// sandbox is free, with the runtime's not-ready answer as none.
Result<std::optional<Json>> checkpoint_if_ready(const CloudSandboxClient& client,
                                                std::string_view task_id, const std::string& path) {
  const Json body{{"ifReady", true}};
  FreeSandboxWait wait(client, std::string(task_id));
  // The credential may be replaced between tries, so the loop works on a copy and leaves the
  // caller's client as it was.
  CloudSandboxClient clone = client;
  for (bool first = true;; first = false) {
    if (!first) wait.adopt_newer_credential(clone);
    auto answer = QV_TRY(send_to_cloud_sandbox(kCheckpointTimeLimit, "POST", clone, path, &body));
    if (answer.status >= 200 && answer.status <= 299) {
      wait.note_success();
      return std::optional<Json>(std::move(answer.body));
    }
    // Comes before the error checks, so a runtime that is not ready ends the call with none and
    // without waiting or failing.
    if (runtime_not_ready(answer.status, answer.body)) return std::optional<Json>();
    // Only a capacity answer is tried again. An answer that has no specific error of its own is
    // reported by its HTTP status.
    if (!FreeSandboxWait::is_capacity_answer(answer.status, answer.body)) {
      if (auto error = cloud_sandbox_status_error(answer.status, answer.body)) return fail(*error);
      return fail(fmt::format("The cloud sandbox answered HTTP {}", answer.status));
    }
    // The loop has no count of its own: it ends when the wait refuses another delay, or when the
    // pause is cut short.
    const auto delay = QV_TRY(wait.next_wait(answer.retry_after));
    if (!wait.pause(delay)) return fail(std::string(kCloudWaitsStopped));
  }
}

// Counts the lines that are not blank, so "a.txt\nb.txt\n" gives 2 and empty output gives 0. A
// last line without "\n" counts as well.
std::uint64_t count_lines(std::string_view text) {
  std::uint64_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!text::trim(text.substr(start, end - start)).empty()) ++count;
    start = end + 1;
  }
  return count;
}

// "scheme://authority" of a URL, in lower case.
std::string origin_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  // The search starts behind "://", whose slashes would otherwise end the match at once. With no
  // path, query or fragment the whole URL is kept. A port stays part of the origin, so "host" and
  // "host:443" do not match.
  const std::size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin(url.substr(0, end));
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// The service's names reach git only when they are the task's own: its
// sandbox branch, on a remote of the service's own host.
Result<void> check_service_names(const CloudCheckpoint& checkpoint,
                                 const CloudSandboxClient& client, std::string_view task_id) {
  // The branch name is computed from the task id and compared as a whole, so a reply cannot name
  // another branch of the project.
  if (checkpoint.branch != sandbox_branch_name(task_id))
    return fail(std::string(kUnsafeCloudBranch));
  // The fetch token is later used with this remote, so scheme, host and port must equal those of
  // the client's base URL.
  if (!is_fetchable_remote(checkpoint.remote) ||
      origin_of(checkpoint.remote) != origin_of(client.base_url)) {
    return fail(std::string(kUnsafeCloudRemote));
  }
  return ok();
}

// Forwards most calls to the wrapped services and answers two itself: taking a checkpoint, and
// counting the lines of the sandbox branch. It shares ownership of the wrapped services but not of
// the change lock, which must outlive it when it is not null.
class CheckpointingServices final : public SandboxCloudServices {
 public:
  CheckpointingServices(std::shared_ptr<CloudTaskServices> inner, git::ChangeLock* change_lock,
                        CloudEnv env)
      : inner_(std::move(inner)), change_lock_(change_lock), env_(std::move(env)) {}

  std::string base_url() const override { return inner_->base_url(); }
  Result<void> request_task_stop(std::string_view id) override {
    return inner_->request_task_stop(id);
  }
  Result<CloudTaskPhase> cloud_task_status(std::string_view id) override {
    return inner_->cloud_task_status(id);
  }
  Result<std::optional<CloudExport>> take_cloud_checkpoint(std::string_view id,
                                                           bool if_ready) override {
    State state = QV_TRY(load_sandbox_manifest(id));
    // A sandbox that was not created yet, or one of another backend, has no cloud checkpoint; that
    // is none and not an error.
    if (!state.created || state.backend != SandboxBackend::kCloud)
      return std::optional<CloudExport>();
    const auto changed = QV_TRY(request_cloud_checkpoint(state, if_ready, env_, change_lock_));
    if (!changed) return std::optional<CloudExport>();
    // The request may already have set the start commit in `state`; the count joins it before the
    // record is passed on, so both go together. When the request gives none or fails, the record
    // is not passed on at all.
    state.cloud_changed = *changed;
    QV_TRY_VOID(checkpoint_sandbox(state));
    return std::optional(CloudExport{Json{{std::string(kExportChangedFiles), *changed}}});
  }
  Result<CloudClientCredentials> cloud_client_for_sandbox(std::string_view id) override {
    return inner_->cloud_client_for_sandbox(id);
  }
  // The counts of the sandbox branch as the last checkpoint brought it home.
  Result<CloudBranchChanges> cloud_sandbox_branch(std::string_view id) override {
    const State state = QV_TRY(load_sandbox_manifest(id));
    // The qualifier is needed: inside the class the plain name finds the member function, which
    // takes an id and hides the free one.
    const SandboxBranchChanges branch = QV_TRY(cloud::cloud_sandbox_branch(state));
    return CloudBranchChanges{branch.changes.added, branch.changes.removed};
  }
  Result<void> delete_cloud_task(std::string_view id) override {
    return inner_->delete_cloud_task(id);
  }
  Result<bool> delete_cloud_task_within(std::string_view id,
                                        std::chrono::milliseconds limit) override {
    return inner_->delete_cloud_task_within(id, limit);
  }
  std::optional<std::string> sandbox_cloud_project_key(std::string_view id) override {
    return inner_->sandbox_cloud_project_key(id);
  }

 private:
  std::shared_ptr<CloudTaskServices> inner_;
  git::ChangeLock* change_lock_;
  CloudEnv env_;
};

}  // namespace

// Branch, remote and token are required and are checked in that order, each with its own message.
// The commit may be absent, which means that the checkpoint made nothing new.
Result<CloudCheckpoint> parse_cloud_checkpoint(const Json& reply) {
  if (!reply.is_object()) return fail(std::string(kNoTaskBranch));
  CloudCheckpoint checkpoint;
  checkpoint.commit = string_member(reply, "commit");
  auto branch = string_member(reply, "branch");
  if (!branch) return fail(std::string(kNoTaskBranch));
  auto remote = string_member(reply, "remote");
  if (!remote) return fail(std::string(kNoForkRemote));
  auto token = string_member(reply, "token");
  if (!token) return fail(std::string(kNoFetchToken));
  checkpoint.branch = std::move(*branch);
  checkpoint.remote = std::move(*remote);
  checkpoint.token = std::move(*token);
  // A count that is missing, negative or not a whole number leaves the default in place; it is
  // only logged.
  if (const auto changed = reply.find("changed");
      changed != reply.end() && changed->is_number_unsigned()) {
    checkpoint.changed = changed->get<std::uint64_t>();
  }
  return checkpoint;
}

// Yields none only for a ready-only request whose runtime was not ready. Otherwise the value is
// the number of files that differ between the start commit and the branch, and 0 also stands for a
// comparison that git could not make.
Result<std::optional<std::uint64_t>> request_cloud_checkpoint(State& state, bool if_ready,
                                                              const CloudEnv& env,
                                                              git::ChangeLock* change_lock) {
  const CloudSandboxClient client = QV_TRY(cloud_client_for_sandbox(state.id, env));
  const std::string path = fmt::format("/v1/tasks/{}/checkpoint", state.id);
  Json reply;
  if (if_ready) {
    auto answer = QV_TRY(checkpoint_if_ready(client, state.id, path));
    if (!answer) return std::optional<std::uint64_t>();
    reply = std::move(*answer);
  } else {
    const Json body = Json::object();
    // Without the ready-only flag the call waits for a free sandbox, and a not-ready answer has no
    // special meaning here.
    reply =
        QV_TRY(wait_for_free_cloud_sandbox(kCheckpointTimeLimit, client, state.id, path, &body));
  }
  const CloudCheckpoint checkpoint = QV_TRY(parse_cloud_checkpoint(reply));
  QV_TRY_VOID(check_service_names(checkpoint, client, state.id));
  const std::filesystem::path project = state.source;

  TaskBranchImport imported;
  {
    // The block limits the lock to the import. The request to the service, which may wait long,
    // and the diff below both run without it.
    std::unique_lock<git::ChangeLock> hold;
    if (change_lock) hold = std::unique_lock(*change_lock);
    // A new commit has to be fetched. Without one, a branch that an earlier fetch left behind may
    // still need landing; if there is none, `imported` stays empty.
    if (checkpoint.commit) {
      imported = QV_TRY(
          fetch_cloud_branch(project, checkpoint.remote, checkpoint.token, checkpoint.branch));
    } else if (auto landed = QV_TRY(land_fetched_task_branch(project, checkpoint.branch))) {
      imported = TaskBranchImport{std::move(landed->held_back), std::move(landed->local_start)};
    }
  }
  log::info(kCloudLogTarget, "sandbox {}: checkpoint {} on {} ({} uncommitted)", state.id,
            checkpoint.commit.value_or("nothing new"), checkpoint.branch, checkpoint.changed);
  // An import that brings no start commit must not erase the one already recorded.
  if (imported.start_commit) state.start_commit = imported.start_commit;
  if (!imported.held_back.empty()) {
    log::warn(kCloudLogTarget, "sandbox {}: held back {} from the task's branch", state.id,
              fmt::join(imported.held_back, ", "));
  }
  // Neither the record nor the import knows where the task began, so there is nothing to compare
  // the branch with.
  if (!state.start_commit) return fail(std::string(kTaskNotStarted));
  auto names = run_git_labeled(
      project, {"diff", "--name-only", *state.start_commit + ".." + checkpoint.branch},
      kReadingTaskBranch);
  // The branch may not exist locally yet, so a failed diff is logged and reported as 0 changed
  // files. This covers every failure of the run, a time-out included.
  if (!names) {
    log::debug(kCloudLogTarget, "sandbox: no branch to compare yet ({})", names.error().chain());
    return std::optional<std::uint64_t>(0);
  }
  return std::optional<std::uint64_t>(count_lines(*names));
}

// The lock pointer may be null, in which case imports run without locking.
std::shared_ptr<SandboxCloudServices> with_cloud_checkpoints(
    std::shared_ptr<CloudTaskServices> inner, git::ChangeLock* change_lock, CloudEnv env) {
  return std::make_shared<CheckpointingServices>(std::move(inner), change_lock, std::move(env));
}

}  // namespace quorvel::sandbox::cloud
