#include "app/workflow_wiring.h"

#include "base/app_data_dir.h"
#include "base/log.h"
#include "harness/agent_files.h"
#include "harness/pi/emission.h"
#include "harness/workflow_hooks.h"
#include "store/session_index.h"
#include "workflow/engine/workflows_in_force.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/runs/agent_requests.h"
#include "workflow/runs/change_events.h"
#include "workflow/runs/executor_disconnect.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/session_fences.h"
#include "workflow/stages/artifact_inspection.h"

namespace quorvel::app {
std::vector<workflow::RosterEntry> runs_roster(
    const std::vector<workflow::engine::WorkflowRosterEntry>& roster) {
  std::vector<workflow::RosterEntry> entries;
  entries.reserve(roster.size());
  for (const auto& entry : roster) {
    workflow::RosterEntry runs_entry;
    runs_entry.spec = entry.spec;
    runs_entry.enabled = entry.enabled;
    runs_entry.armed = entry.armed;
    runs_entry.providers_lacking_sign_in = entry.unready;
    entries.push_back(std::move(runs_entry));
  }
  return entries;
}

Result<std::vector<workflow::engine::WorkflowRosterEntry>> load_workflow_roster(
    const std::filesystem::path& orchestration_dir, const std::filesystem::path& skills_dir) {
  const auto file = QV_TRY(workflow::engine::read_definitions_file(orchestration_dir));
  // No sign-in state can be read here, so no provider counts as missing.
  return workflow::engine::build_workflow_roster(file, std::nullopt, skills_dir);
}

Result<std::vector<workflow::engine::WorkflowRosterEntry>> load_workflow_roster() {
  const auto skills = harness::user_skills_dir();
  if (!skills) return fail("no home directory");
  const auto app_dir = QV_TRY(app_data_dir());
  return load_workflow_roster(harness::orchestration_dir(app_dir), *skills);
}

void install_workflow_wiring(shell::App& app) {
  harness::WorkflowHooks hooks;
  hooks.gate_script = [] { return workflow::stages::workflow_gate_script(); };
  hooks.retire_workflow_scope = [](const std::string& session_id,
                                   const std::string& scope_id) -> Result<void> {
    const auto database = QV_TRY(workflow::workflow_database_path());
    return workflow::retire_workflow_scope(database, session_id, scope_id);
  };
  hooks.disconnect_workflow_executor = [](const std::string& session_id,
                                          const std::string& driver) -> Result<void> {
    const auto database = QV_TRY(workflow::workflow_database_path());
    workflow::DisconnectNeighbours neighbours;
    neighbours.flush_judgement_writes = [] { workflow::intake::flush_judgement_writes(); };
    return workflow::disconnect_workflow_executor(database, session_id, driver, neighbours);
  };
  hooks.workflow_changed = [&app](const std::string& session_id) {
    pi::ShellEventEmitter emitter(app);
    (void)workflow::emit_workflow_changed(emitter, session_id);  // a failure is ignored
  };
  harness::install_workflow_hooks(std::move(hooks));

  workflow::AgentRequestHooks requests;
  requests.load_roster = []() -> Result<std::vector<workflow::RosterEntry>> {
    return runs_roster(QV_TRY(load_workflow_roster()));
  };
  requests.session_model =
      [](const std::string& session_id) -> Result<std::optional<std::string>> {
    auto row = QV_TRY(store::session_index().find_session_item(session_id));
    if (!row || row->model.empty()) return std::optional<std::string>();
    return std::optional<std::string>(row->model);
  };
  workflow::install_agent_request_hooks(std::move(requests));
}

}  // namespace quorvel::app
