#include "app/cloud_wiring.h"

#include <mutex>

#include "app/dispatch.h"
#include "base/app_data_dir.h"
#include "harness/agent_files.h"
#include "harness/cloud_launch.h"
#include "harness/workflow_hooks.h"
#include "issue_tasks/issue_preparation.h"
#include "sandbox/agent/agent_link_launch.h"
#include "sandbox/agent/replay_exchange.h"
#include "sandbox/cloud/review/cloud_checkpoint.h"
#include "sandbox/cloudflare/cloudflare_services.h"
#include "sandbox/cloudflare/task_credential.h"
#include "sandbox/cloudflare/task_status.h"
#include "sandbox/skills/cloud_skill_bundle.h"
#include "sandbox/skills/cloud_skill_choice.h"
#include "sandbox/skills/skill_files.h"
#include "sandbox/store/sandbox_locks.h"
#include "session/sandbox/actions/sandbox_actions.h"
#include "session/session_manager.h"
#include "workflow/stages/project_profile.h"

namespace quorvel::app {
namespace {

std::mutex connector_mutex;
sandbox::AgentLinkConnector installed_connector;

sandbox::AgentLinkConnector current_connector() {
  std::lock_guard lock(connector_mutex);
  return installed_connector;
}

sandbox::HomeSources home_sources() {
  sandbox::HomeSources home;
  const auto hooks = harness::workflow_hooks();
  if (hooks->gate_script) home.gate_script = std::string(hooks->gate_script());
  home.workspace_index_skill = std::string(harness::kWorkspaceIndexSkill);
  home.workflows =
      [hooks](std::string_view) -> Result<std::vector<sandbox::HomeSources::Workflow>> {
    std::vector<sandbox::HomeSources::Workflow> workflows;
    if (!hooks->workflows_in_force) return workflows;
    for (const auto& seat : hooks->workflows_in_force()) {
      sandbox::HomeSources::Workflow workflow;
      workflow.key = seat.reference();
      workflow.name = seat.name;
      if (hooks->render_skill)
        if (auto text = hooks->render_skill(seat)) workflow.skill_text = std::move(*text);
      if (hooks->render_agent_files) workflow.agent_files = hooks->render_agent_files(seat);
      workflows.push_back(std::move(workflow));
    }
    return workflows;
  };
  home.skill_files = [](std::string_view project, const sandbox::FileTree& so_far,
                        const std::set<std::string>& kept) -> Result<sandbox::FileTree> {
    const auto dir = harness::user_skills_dir();
    if (!dir) return fail("no home directory");
    const auto rows = QV_TRY(sandbox::build_cloud_skill_bundle(project, *dir, {}));
    std::set<std::string> chosen;
    for (const auto& row : rows.skills) {
      // A generated skill of a workflow this session does not run stays behind.
      if (!row.chosen() ||
          (sandbox::is_generated_skill_dir(*dir, row.name) && !kept.contains(row.name)))
        continue;
      chosen.insert(row.name);
    }
    return sandbox::collect_cloud_skill_files(*dir, so_far, chosen);
  };
  return home;
}

class AppCloudSandboxClient final : public harness::CloudSandboxClient {
 public:
  explicit AppCloudSandboxClient(shell::App& app) : app_(app) {}

  Result<harness::CloudAgentLink> open_cloud_sandbox_session(
      const harness::CloudSessionOpen& open) override {
    sandbox::CloudOpenRequest request;
    request.session_id = open.session_id;
    request.reopen = sandbox::reopen_attempt_marked() && !open.fresh;
    request.keep_task = sandbox::keep_task_marked();
    auto services = cloud_launch_services(app_);
    // The link of this open signs with the harness's key for the session.
    services.connect_link = [connect = std::move(services.connect_link), key = open.bridge_key,
                             open_turn = open.open_turn,
                             provider = open.provider](const sandbox::AgentLinkRequest& link) {
      auto keyed = link;
      keyed.control_key = key;
      keyed.close_turn_on_replay = open_turn;
      keyed.lend_at_start = provider;
      return connect(keyed);
    };
    auto opened = QV_TRY(sandbox::open_cloud_sandbox_session(request, services));
    harness::CloudAgentLink link{std::move(opened.link), std::move(opened.link_opened)};
    if (opened.reopened)
      link.reopen_failed = [id = open.session_id](const Error& error) {
        sandbox::reopened_link_failed(id, error);
      };
    return link;
  }

  Error link_start_failed(std::string_view session_id, Error error,
                          std::optional<int> link_exit) override {
    if (link_exit == static_cast<int>(sandbox::LinkEnd::kUnreachable))
      error = Error::with_cause(std::string(sandbox::kAgentUnreachable), std::move(error));
    if (!sandbox::keep_task_marked()) {
      auto ops = sandbox::lock_sandbox_ops(session_id);
      std::lock_guard hold(*ops);
      sandbox::stop_failed_launch(session_id);
    }
    return error;
  }

 private:
  shell::App& app_;
};

}  // namespace

void install_agent_link_connector(sandbox::AgentLinkConnector connector) {
  std::lock_guard lock(connector_mutex);
  installed_connector = std::move(connector);
}

sandbox::CloudLaunchServices cloud_launch_services(shell::App& app) {
  sandbox::CloudLaunchServices services;
  services.app = &app;
  services.home = home_sources();
  services.project_profile = [](const std::string& project, const std::string& commit) {
    auto found = workflow::stages::profile_project(project, commit);
    sandbox::ProjectRuntimeProfile profile{found.profile, std::nullopt};
    if (found.project_context)
      profile.project_context = nlohmann::ordered_json(*found.project_context);
    return profile;
  };
  // The lapse hook runs on the credential's refresher: the pause goes on its own.
  services.credential_lapsed = [&app](std::string session_id, std::string notice) {
    (void)app.runtime().spawn(
        [&app, session_id = std::move(session_id), notice = std::move(notice)] {
          if (auto manager = session::application_manager())
            sandbox::pause_after_credential_lapse(*manager, app, session_id, notice, {});
        });
  };
  services.release_start_from = issue_tasks::release_cowork_base_ref;
  services.connect_link = [](const sandbox::AgentLinkRequest& request) -> Result<process::Command> {
    auto connector = current_connector();
    if (!connector) return fail(std::string(kNoAgentLink));
    return connector(request);
  };
  return services;
}

Result<process::Command> connect_link_program(const sandbox::AgentLinkRequest& link) {
  sandbox::AgentLinkConnect connect;
  connect.base = link.task.client.base_url;
  connect.task_id = link.task.task_id;
  connect.task_token = link.token;
  // The link asks for the current token every minute and sends it on when
  // its stamp moved past this one.
  if (link.task.client.credential)
    if (auto current = sandbox::current_task_token(link.task.client.credential);
        current && current->token)
      connect.token_stamp = current->token->generation;
  connect.after = link.cursor;
  connect.options.label = link.task.task_id;
  connect.options.control_key = link.control_key;
  connect.options.close_turn_on_replay = link.close_turn_on_replay;
  connect.options.lend_at_start = link.lend_at_start;
  return std::move(QV_TRY(sandbox::connect_agent_link(connect)).command);
}

void install_cloud_wiring(shell::App& app) {
  install_agent_link_connector(connect_link_program);
  // No link runs yet: a settings file still there was left by a killed link.
  if (auto data = app_data_dir())
    sandbox::remove_agent_link_settings(*data / sandbox::kAgentLinksFolder);
  // Checkpoints bring the task's branch home under the repository change lock.
  sandbox::install_sandbox_cloud_services(sandbox::cloud::with_cloud_checkpoints(
      sandbox::cloudflare_sandbox_services(), &repository_change_lock()));
  harness::install_cloud_sandbox_client(std::make_shared<AppCloudSandboxClient>(app));
}

}  // namespace quorvel::app
