#include "coworkers/poll.h"

#include <fmt/format.h>

#include <atomic>

#include "base/log.h"
#include "base/time.h"
#include "coworkers/started_tasks.h"
#include "sandbox/cloudflare/cloud_request.h"

namespace quorvel::coworkers {
namespace {

struct Pass {
  const PollServices& services;
  std::set<std::string> started;
  std::set<std::string> consents;
  std::size_t count = 0;
};

std::vector<CoworkerTask> waiting_tasks(const Pass& pass, std::vector<CoworkerTask> tasks) {
  const auto now = now_unix_millis();
  const auto notes = start_failure_notes();
  std::erase_if(tasks, [&](const CoworkerTask& task) {
    if (task.status != "requested" || pass.started.contains(task.id)) return true;
    const auto note = notes.find(task.id);
    return note != notes.end() && note->second.retry_at_ms > now;
  });
  return tasks;
}

void poll_coworker(Pass& pass, const sandbox::CloudSandboxClient& client,
                   const std::string& project, const Coworker& coworker) {
  if (coworker.paused || !pass.consents.contains(coworker.id)) return;
  if (auto lent = lend_model_to_coworker(client, coworker, pass.services.lender); !lent)
    log::warn(kLogTarget, "[coworkers] {}: its model could not be lent: {}", coworker.id,
              lent.error().chain());
  if (!coworker.model || !is_coworker_id(coworker.id)) return;
  auto reply = sandbox::send_cloud_request(client, "GET",
                                           fmt::format("/v1/coworkers/{}/tasks", coworker.id));
  if (!reply) return;
  auto tasks = read_record_list<CoworkerTask>(*reply, "tasks", "list of tasks");
  if (!tasks) return;
  for (const auto& task : waiting_tasks(pass, std::move(*tasks))) {
    if (task.from_outside || coworker.outside) continue;
    auto started =
        start_coworker_task_locally(pass.services.start, project, coworker, *coworker.model, task);
    if (started) {
      pass.started.insert(task.id);
      ++pass.count;
    } else {
      log::info(kLogTarget, "[coworkers] {}: task {} not started yet: {}", coworker.id, task.id,
                started.error().chain());
    }
  }
}

void poll_project(Pass& pass, const projects::Project& project) {
  if (project.archived) return;
  auto offered = check_coworker_service(project.path, pass.services.env);
  if (!offered || !*offered) return;
  auto client = sandbox::cloud_sandbox_client_for_project(project.path, pass.services.env.cloud);
  if (!client) return;
  const auto path = fmt::format("/v1/coworkers?project={}", project_key_for(*client, project.path));
  auto reply = sandbox::send_cloud_request(*client, "GET", path);
  if (!reply) return;
  auto coworkers = read_record_list<Coworker>(*reply, "coworkers", "list of coworkers");
  if (!coworkers) return;
  for (const auto& coworker : *coworkers) poll_coworker(pass, *client, project.path, coworker);
}

}  // namespace

std::size_t run_coworker_poll(const PollServices& services) {
  // Passes never overlap: one asked for while another runs is skipped.
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return 0;
  struct Done {
    ~Done() { running = false; }
  } done;
  auto projects = services.projects();
  if (!projects) return 0;
  Pass pass{services, load_started_tasks(), load_lend_consents()};
  for (const auto& project : *projects) poll_project(pass, project);
  return pass.count;
}

}  // namespace quorvel::coworkers
