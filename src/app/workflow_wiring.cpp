#include "app/workflow_wiring.h"

#include <algorithm>

#include "base/log.h"
#include "harness/pi/emission.h"
#include "harness/workflow_hooks.h"
#include "store/session_index.h"
#include "workflow/engine/definitions.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/runs/agent_requests.h"
#include "workflow/runs/change_events.h"
#include "workflow/runs/executor_disconnect.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/session_fences.h"
#include "workflow/stages/artifact_inspection.h"

namespace quorvel::app {
namespace {

constexpr std::string_view kTarget = "qib_lib::workflow";

}  // namespace

Result<std::vector<workflow::RosterEntry>> load_workflow_roster(
    const std::filesystem::path& orchestration_dir) {
  const auto file = QV_TRY(workflow::engine::read_definitions_file(orchestration_dir));
  std::vector<workflow::RosterEntry> roster;
  for (const auto& stored : file.workflows) {
    auto read = workflow::engine::read_workflow_definition(stored);
    if (!read) {
      log::warn(kTarget, "[workflow] a definition in workflows.json is left out: {}",
                read.error().chain());
      continue;
    }
    workflow::RosterEntry entry;
    entry.spec = std::move(read->spec);
    entry.enabled =
        std::find(file.off.begin(), file.off.end(), entry.spec.name) == file.off.end();
    roster.push_back(std::move(entry));
  }
  return roster;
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
    const auto database = QV_TRY(workflow::workflow_database_path());
    return load_workflow_roster(database.parent_path());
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
