/*
 * Connects the workflow code to the harness and to the agents' request service by filling two sets
 * of hooks and installing them. At a launch, `workflows_in_force` reads the roster and stores what
 * it found in `seen_roster`; the rendering, naming and syncing hooks then answer from that stored
 * copy instead of reading the files again. It therefore has to run before them, since until then
 * the copy is empty. The remaining hooks look up the database or session index on each call.
 */
#include "app/workflow_wiring.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "app/engine_wiring.h"
#include "base/app_data_dir.h"
#include "base/log.h"
#include "harness/agent_files.h"
#include "harness/child_environment.h"
#include "harness/pi/emission.h"
#include "harness/workflow_hooks.h"
#include "issue_tasks/issue_hooks.h"
#include "sandbox/output/captured_command.h"
#include "store/session_index.h"
#include "workflow/engine/workflows_in_force.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/records/contract.h"
#include "workflow/runs/agent_requests.h"
#include "workflow/runs/change_events.h"
#include "workflow/runs/executor_disconnect.h"
#include "workflow/runs/pi_preflight.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/session_fences.h"
#include "workflow/runs/workflow_recovery.h"
#include "workflow/skills/workflow_skills.h"
#include "workflow/stages/artifact_inspection.h"

namespace quorvel::app {
namespace {

// The PATH the agent's children get, for the gate script's local runs; none
// when no `pi` was found.
std::optional<std::string> agent_child_path_of_process() {
  const auto found = harness::ExecutableLocations::of_process();
  // Only an absolute path counts as a found `pi`; a bare name means there is no location to build
  // the PATH from.
  if (!std::filesystem::path(found.pi).is_absolute()) return std::nullopt;
  // `getenv` returns null for an unset variable, and a string must not be built from null, so that
  // case is passed on as no value.
  const char* inherited = std::getenv("PATH");
  return harness::agent_child_path(
      found.pi, inherited ? std::optional<std::string>(inherited) : std::nullopt, found);
}

// What the last look at the roster found: the armed definitions, whose
// skills a launch renders and places, and the names of all in force. One
// launch reads the roster once and then renders and syncs from this.
struct SeenRoster {
  std::vector<workflow::WorkflowSpec> armed;
  std::vector<std::string> names;
};
// Held only for copying or swapping the roster copy, not while definitions are read or skills are
// rendered.
std::mutex seen_mutex;
SeenRoster seen_roster;  // guarded by seen_mutex

// Reads the roster, reports the armed workflows as seats and remembers the same reading for the
// later hooks. On a failed read it returns no seats and leaves the earlier `seen_roster` as it
// was.
std::vector<harness::WorkflowSeat> workflows_in_force() {
  auto roster = load_workflow_roster();
  if (!roster) {
    log::warn(workflow::kOrchestrationLogTarget,
              "[orchestration] the workflows in force were not read: {}", roster.error().chain());
    return {};
  }
  SeenRoster seen;
  std::vector<harness::WorkflowSeat> seats;
  for (const auto& entry : *roster) {
    // Recorded before the armed check, so `names` also covers workflows that are in force but not
    // armed. With A armed and B not, `names` holds both while `armed` and the returned seats hold
    // only A.
    seen.names.push_back(entry.spec.name);
    if (!entry.armed) continue;
    seen.armed.push_back(entry.spec);
    harness::WorkflowSeat seat{
        entry.spec.name, entry.spec.title, entry.spec.root.provider, entry.spec.root.model, {}};
    // The root's provider and model fill the seat itself; the models of the listed seats are
    // gathered beside them.
    for (const auto& listed : workflow::list_workflow_seats(entry.spec))
      seat.seat_models.emplace_back(listed.seat->provider, listed.seat->model);
    seats.push_back(std::move(seat));
  }
  // The new reading is complete before the lock is taken and replaces the old one in a single
  // step, so another thread sees either the old roster or the new one, not a mixture.
  std::lock_guard lock(seen_mutex);
  seen_roster = std::move(seen);
  return seats;
}

// Returns a copy, since a pointer into `seen_roster` could dangle once the lock is released and
// another launch replaces the roster. A workflow that is unarmed or unknown gives no value.
std::optional<workflow::WorkflowSpec> seen_definition(std::string_view name) {
  std::lock_guard lock(seen_mutex);
  for (const auto& spec : seen_roster.armed) {
    if (spec.name == name) return spec;
  }
  return std::nullopt;
}

// Turns the seats back into full definitions through the remembered roster and hands them over
// together with all the names in force.
void sync_skills(const std::vector<harness::WorkflowSeat>& workflows,
                 const std::filesystem::path& agents_dir) {
  const auto skills_dir = harness::user_skills_dir();
  // Without a known skills directory there is nowhere to place anything, so this ends quietly
  // instead of reporting an error.
  if (!skills_dir) return;
  std::vector<workflow::WorkflowSpec> armed;
  std::vector<std::string> names;
  {
    // Names and definitions are copied under one lock, so both come from the same reading. The
    // lock ends with this block, before the sync starts.
    std::lock_guard lock(seen_mutex);
    names = seen_roster.names;
    for (const auto& seat : workflows) {
      const auto found = std::find_if(seen_roster.armed.begin(), seen_roster.armed.end(),
                                      [&](const auto& spec) { return spec.name == seat.name; });
      // A seat whose workflow is no longer armed in the latest reading is skipped. This can happen
      // when another launch has replaced the roster since the seats were made.
      if (found != seen_roster.armed.end()) armed.push_back(*found);
    }
  }
  workflow::skills::SkillPlaces places{*skills_dir, agents_dir, nullptr};
  workflow::skills::sync_workflow_skills(places, armed, names);
}

}  // namespace

// Copies each entry into the form the run code takes, keeping order and count; `unready` becomes
// the list of providers lacking a sign-in.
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

// The directories and sign-ins come in as arguments, so this form depends on no process-wide
// lookup of its own; the overload without arguments supplies the process's values.
Result<std::vector<workflow::engine::WorkflowRosterEntry>> load_workflow_roster(
    const std::filesystem::path& orchestration_dir, const std::filesystem::path& skills_dir,
    const std::optional<std::set<std::string>>& signed_in) {
  const auto file = QV_TRY(workflow::engine::read_definitions_file(orchestration_dir));
  return workflow::engine::build_workflow_roster(file, signed_in, skills_dir);
}

Result<std::vector<workflow::engine::WorkflowRosterEntry>> load_workflow_roster() {
  const auto skills = harness::user_skills_dir();
  if (!skills) return fail("no home directory");
  const auto app_dir = QV_TRY(app_data_dir());
  return load_workflow_roster(harness::orchestration_dir(app_dir), *skills,
                              configured_provider_names());
}

void install_workflow_wiring(shell::App& app) {
  // Passes the function itself and not a path computed here.
  sandbox::set_captured_command_path_source(agent_child_path_of_process);
  harness::WorkflowHooks hooks;
  hooks.gate_script = [] { return workflow::stages::workflow_gate_script(); };
  hooks.workflows_in_force = workflows_in_force;
  hooks.render_skill = [](const harness::WorkflowSeat& seat) -> std::optional<std::string> {
    // Depends on `workflows_in_force` having stored this workflow as armed; otherwise there is no
    // skill text to give.
    auto spec = seen_definition(seat.name);
    if (!spec) return std::nullopt;
    return workflow::skills::render_workflow_skill(*spec);
  };
  hooks.render_agent_files = [](const harness::WorkflowSeat& seat) {
    auto spec = seen_definition(seat.name);
    // An unknown workflow gives an empty list, where the skill hook above gives no value.
    return spec ? workflow::skills::render_agent_files(*spec)
                : std::vector<std::pair<std::string, std::string>>{};
  };
  hooks.roster_names = [] {
    std::lock_guard lock(seen_mutex);
    return seen_roster.names;
  };
  hooks.sync_workflow_skills = sync_skills;
  // The database path is looked up on each call, and a failure to name it is returned to the
  // caller like a failure of the retiring itself.
  hooks.retire_workflow_scope = [](const std::string& session_id,
                                   const std::string& scope_id) -> Result<void> {
    const auto database = QV_TRY(workflow::workflow_database_path());
    return workflow::retire_workflow_scope(database, session_id, scope_id);
  };
  hooks.disconnect_workflow_executor = [](const std::string& session_id,
                                          const std::string& driver) -> Result<void> {
    const auto database = QV_TRY(workflow::workflow_database_path());
    workflow::DisconnectNeighbours neighbours;
    // Given as a callback, so the run code decides when pending judgement writes are flushed
    // during the disconnect.
    neighbours.flush_judgement_writes = [] { workflow::intake::flush_judgement_writes(); };
    return workflow::disconnect_workflow_executor(database, session_id, driver, neighbours);
  };
  hooks.recover_workflow_runs = [](const std::string& session_id,
                                   const std::vector<std::string>& drivers) -> Result<void> {
    workflow::RecoveryServices services;
    services.flush_judgement_writes = [] { workflow::intake::flush_judgement_writes(); };
    return workflow::recover_session_runs(session_id, drivers, services);
  };
  // Holds `app` by reference, so `app` must outlive the installed hooks.
  hooks.workflow_changed = [&app](const std::string& session_id) {
    pi::ShellEventEmitter emitter(app);
    (void)workflow::emit_workflow_changed(emitter, session_id);  // a failure is ignored
  };
  // The hooks are moved away here, so anything to be set on `hooks` has to come before this line.
  harness::install_workflow_hooks(std::move(hooks));

  workflow::AgentRequestHooks requests;
  // Reads the definitions afresh for each request instead of using `seen_roster`, so a start sees
  // edits made since the last launch.
  requests.load_roster = []() -> Result<std::vector<workflow::RosterEntry>> {
    return runs_roster(QV_TRY(load_workflow_roster()));
  };
  requests.session_model = [](const std::string& session_id) -> Result<std::optional<std::string>> {
    auto row = QV_TRY(store::session_index().find_session_item(session_id));
    // An unknown session and one with an empty model both count as having no model; only a failed
    // lookup is an error.
    if (!row || row->model.empty()) return std::optional<std::string>();
    return std::optional<std::string>(row->model);
  };
  requests.session_permission_mode =
      [](const std::string& session_id) -> Result<std::optional<store::PermissionMode>> {
    auto row = QV_TRY(store::session_index().find_session_item(session_id));
    // No value means the session is unknown; a known session always yields its stored mode.
    if (!row) return std::optional<store::PermissionMode>();
    return std::optional<store::PermissionMode>(row->permission_mode);
  };
  requests.report_issue_start_failure = [](const std::string& message,
                                           const std::string& session_id) {
    // The two strings change places between the hook and the function it calls. Both have the same
    // type, so the compiler would not notice a mix-up.
    issue_tasks::report_issue_workflow_start_failure(session_id, message);
  };
  workflow::install_agent_request_hooks(std::move(requests));
  // A seat's thinking is fitted to the rows the workflow settings offered.
  workflow::install_preflight_catalogue(application_model_catalogue);
}

}  // namespace quorvel::app
