/*
 * Adapts the session manager, the stored sign-ins and the model catalogue to the callback structs
 * that the workflow engine takes. The stop source and the definition sources hold functions rather
 * than values, so the manager, the folders and the sign-ins are looked up when a command asks for
 * them, not when the source is built. Provider names and catalogue rows are both read through the
 * workspaces' model sources. A failed lookup inside a hook returns its error to the engine.
 */
#include "app/engine_wiring.h"

#include "app/model_sources.h"
#include "base/app_data_dir.h"
#include "base/log.h"
#include "harness/agent_files.h"
#include "harness/model_catalogue.h"
#include "issue_tasks/issue_hooks.h"
#include "session/session_command_hooks.h"
#include "session/session_manager.h"
#include "store/effort.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/runs/session_fences.h"

namespace quorvel::app {

// Merges both origins into one set, so a name found in both appears once. With sign-ins a
// (configured) and b (not configured) and a usable custom provider c, the result is a and c.
std::optional<std::set<std::string>> signed_in_providers(
    const std::optional<login::ProviderAuthList>& sign_ins, const settings::ProvidersMap& custom) {
  // No list gives no set, even when custom providers are usable. An empty set is a different
  // answer: the list was read and nothing can be used.
  if (!sign_ins) return std::nullopt;
  std::set<std::string> names;
  for (const auto& view : *sign_ins) {
    if (view.configured) names.insert(view.id);
  }
  for (const auto& [name, provider] : custom) {
    if (settings::provider_usable(provider)) names.insert(name);
  }
  return names;
}

std::optional<std::set<std::string>> configured_provider_names() {
  // No project is named here, so the providers are not read for one project in particular.
  const auto custom = settings::load_default_models(std::nullopt, model_sources_from_workspaces());
  return signed_in_providers(login::load_provider_auth(), custom);
}

std::vector<settings::Model> application_model_catalogue() {
  return harness::current_model_catalogue(
      harness::with_process_catalogue(model_sources_from_workspaces()));
}

void install_issue_task_notifier() {
  workflow::engine::install_issue_task_notifier(issue_tasks::issue_task_run_changed);
}

workflow::engine::ExecutorStopSource executor_stop_source() {
  return [](const std::filesystem::path& database_path)
             -> Result<workflow::engine::ExecutorStopHooks> {
    // Looked up on each call of the source; the hooks below then keep this same manager for as
    // long as they live.
    auto manager = session::application_manager();
    if (!manager) return fail(std::string(session::kNotRunning));
    workflow::engine::ExecutorStopHooks hooks;
    hooks.admission_lock = [](std::string_view session_id) {
      return session::session_fence_lock(session_id);
    };
    // The generation returned here is what the engine hands back to reopen_send_fence, tying a
    // reopening to the closing it belongs to.
    hooks.close_send_fence = [manager](std::string_view session_id) {
      return manager->close_send_fence(session_id).generation;
    };
    hooks.reopen_send_fence = [manager](std::string_view session_id, std::uint64_t generation) {
      manager->reopen_send_fence(session_id, generation);
    };
    // Works in two steps: the live session is taken out and its stop function run, then the agent
    // is stopped under the session's lock. An error in the first step returns at once, and
    // stop_session_agent is not reached.
    hooks.stop_agent = [manager](std::string_view session_id) -> Result<void> {
      auto stop = QV_TRY(manager->take_live_session(
          session_id, [](session::TurnState&, std::size_t) -> Result<void> { return ok(); }));
      // Taking may yield no stop function, in which case there is no live session to end and the
      // agent is still stopped below.
      if (stop) QV_TRY_VOID((*stop)());
      // The handle is kept in its own variable, declared before the guard, so the mutex is still
      // there when the guard unlocks it on return.
      auto session_lock = manager->session_lock_handle(session_id);
      std::lock_guard hold(*session_lock);
      return manager->stop_session_agent(session_id);
    };
    // Captures the path by value, because the hook runs after the reference parameter of the
    // enclosing call may have ended.
    hooks.release_workspace = [database_path](std::string_view session_id) {
      return workflow::release_session_workspace(
          database_path, session_id, [] { workflow::intake::flush_judgement_writes(); });
    };
    return hooks;
  };
}

workflow::engine::DefinitionSources definition_sources() {
  workflow::engine::DefinitionSources sources;
  // Evaluated on each request, so a sign-in made while the program runs shows in the next answer.
  sources.places = []() -> Result<workflow::engine::DefinitionPlaces> {
    const auto app_dir = QV_TRY(app_data_dir());
    const auto skills = harness::user_skills_dir();
    if (!skills) return fail("no home directory");
    const auto orchestration = harness::orchestration_dir(app_dir);
    workflow::skills::SkillPlaces skill_places{*skills, orchestration / "agents", nullptr};
    return workflow::engine::DefinitionPlaces{orchestration, std::move(skill_places),
                                              configured_provider_names()};
  };
  sources.catalogue = [] {
    std::vector<workflow::engine::CatalogueModel> rows;
    for (const auto& model : application_model_catalogue()) {
      workflow::engine::CatalogueModel row{model.id, {}};
      // A model without efforts keeps its row, with an empty list.
      for (const auto effort : model.efforts) row.efforts.emplace_back(store::effort_name(effort));
      rows.push_back(std::move(row));
    }
    return rows;
  };
  return sources;
}

}  // namespace quorvel::app
