#include "issue_tasks/triage_cloud.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "issue_tasks/issue_references.h"
#include "sandbox/cloud/review/cloud_checkpoint.h"
#include "sandbox/cloud/task_branch_fetch.h"
#include "sandbox/cloudflare/cloud_request.h"

namespace quorvel::issue_tasks {
namespace {

constexpr std::string_view kCloudflareLogTarget = "qib_lib::sandbox::cloudflare";

bool still_working(TriagePhase phase) {
  return phase == TriagePhase::preparing || phase == TriagePhase::queued || phase == TriagePhase::running;
}

Result<sandbox::CloudSandboxClient> client_of(const IssueTaskServices& services, std::string_view project) {
  if (services.cloud_client) return services.cloud_client(project);
  return sandbox::cloud_sandbox_client_for_project(project);
}

}  // namespace

std::string triage_path_segment(std::string_view id) {
  std::string out;
  for (const unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<void> delete_cloud_triage_run(const IssueTaskServices& services, const sandbox::CloudSandboxClient& client,
                                     std::string_view id, const TriageTimings& timings) {
  const std::string path = "/v1/triage/" + triage_path_segment(id);
  std::optional<Error> failure;
  bool confirmed = false;
  auto pause = timings.first_pause;
  for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
    auto answer = sandbox::send_for_status(timings.request_limit, "DELETE", client, path);
    bool repeat = true;
    if (answer && ((answer->status >= 200 && answer->status < 300) || answer->status == 404)) {
      confirmed = true;
      break;
    }
    if (!answer) {
      failure = answer.error();
    } else if (answer->status == 429 || (answer->status >= 500 && answer->status < 600)) {
      failure = Error::message(fmt::format("the delete answered HTTP {}: {}", answer->status, answer->body.dump()));
    } else {
      repeat = false;
      auto sentence = sandbox::cloud_sandbox_status_error(answer->status, answer->body);
      failure = sentence ? *sentence : Error::message(fmt::format("The cloud sandbox answered HTTP {}", answer->status));
    }
    if (!repeat) break;
    log::warn(kCloudflareLogTarget, "triage {}: delete, try {}: {}", id, attempt, failure->chain());
    if (attempt == timings.attempts) break;
    if (services.pause && !services.pause(pause)) break;
    pause *= 2;
  }
  if (!confirmed) {
    log::warn(kTriageLogTarget, "triage {}: the Worker did not confirm the delete: {}", id,
              failure ? failure->chain() : std::string("no answer"));
    return fail(std::string(kTriageDeleteUnconfirmed));
  }
  QV_TRY_VOID(remove_triage_run_files(id));
  return trash_triage_run(QV_TRY(check_triage_run_kind(id)));
}

Result<std::string> triage_list_json(std::string_view project) {
  auto runs = QV_TRY(list_triage_runs());
  std::erase_if(runs, [&](const TriageRun& run) { return run.project != project; });
  std::ranges::stable_sort(runs, std::greater{}, &TriageRun::started_at);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& run : runs) list.push_back(triage_run_view_json(run));
  return list.dump();
}

Result<void> triage_delete(const IssueTaskServices& services, std::string_view id) {
  const auto run = QV_TRY(find_triage_run(id));
  auto client = client_of(services, run.project);
  QV_TRY_VOID(write_triage_delete_marker({run.id, run.project}));
  if (client) return delete_cloud_triage_run(services, *client, run.id);
  log::warn(kTriageLogTarget, "triage {}: no cloud sandbox to send the delete to: {}", run.id, client.error().chain());
  std::string reason = client.error().text();
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return fail(reason + ". quorvel will try again the next time it opens.");
}

Result<nlohmann::ordered_json> triage_commit(const IssueTaskServices& services, std::string_view id,
                                             sandbox::cloud::CloudCommitAction action,
                                             const std::optional<std::string>& message,
                                             const std::optional<std::string>& branch) {
  const auto run = QV_TRY(find_triage_run(id));
  if (still_working(run.phase)) return fail(std::string(kTriageStillWorking));
  const auto client = QV_TRY(client_of(services, run.project));
  const auto reply = QV_TRY(sandbox::send_cloud_request(
      client, "POST", "/v1/triage/" + triage_path_segment(id) + "/checkpoint", nlohmann::ordered_json::object()));
  const auto checkpoint = QV_TRY(sandbox::cloud::parse_cloud_checkpoint(reply));
  const auto fetched =
      QV_TRY(sandbox::cloud::fetch_cloud_branch(run.project, checkpoint.remote, checkpoint.token, checkpoint.branch));
  sandbox::cloud::CloudApplyRequest request;
  request.project = run.project;
  request.sandbox_branch = checkpoint.branch;
  request.start_revision = fetched.start_commit ? fetched.start_commit : run.start_commit;
  request.action = action;
  request.message = message;
  request.branch = branch;
  const auto applied = QV_TRY(sandbox::cloud::apply_cloud_changes(services.cloud_changes, request));
  nlohmann::ordered_json view;
  view["available"] = true;
  view["message"] = sandbox::cloud::describe_left_out_files(applied.message, action, fetched.held_back);
  view["phase"] = "ready";
  view["sessionId"] = nullptr;
  view["changedFiles"] = checkpoint.changed;
  view["cloud"] = true;
  view["reviewRevision"] = nullptr;
  view["landed"] = nullptr;
  view["branch"] = applied.branch.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(applied.branch);
  view["stoppedConfirmed"] = nullptr;
  return view;
}

}  // namespace quorvel::issue_tasks
