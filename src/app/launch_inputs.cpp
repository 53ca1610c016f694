/*
 * Builds a launch record in layers: first the settings, then the providers for the project, then
 * what the session's own row says. Later layers overwrite earlier ones, so the order of the calls
 * decides which value wins.
 */
#include "app/launch_inputs.h"

#include "app/model_sources.h"
#include "harness/model_catalogue.h"
#include "session/send_checks.h"
#include "settings/session_model.h"
#include "workflow/engine/ticket.h"

namespace quorvel::app {

settings::ModelSources session_model_sources() {
  return harness::with_process_catalogue(model_sources_from_workspaces());
}

std::optional<settings::Model> session_model(std::string_view reference) {
  // The catalogue is tried first because its row carries the model's details; the bare reference
  // is only parsed when no row matches.
  if (auto row = settings::resolve_session_model(reference, session_model_sources())) return row;
  return session::model_selection_from_ref(reference);
}

harness::LaunchInputs project_launch_inputs(const settings::AppSettings& settings,
                                            const std::string& project) {
  auto inputs = harness::settings_launch_inputs(settings);
  inputs.providers = settings::load_default_models(project, model_sources_from_workspaces());
  return inputs;
}

harness::LaunchInputs session_launch_inputs(const settings::AppSettings& settings,
                                            const store::SessionIndexItem& row) {
  // A row without a project path falls back to its working directory for choosing the providers.
  const std::string& project = row.project_path.empty() ? row.cwd : row.project_path;
  auto inputs = project_launch_inputs(settings, project);
  // When the row's model does not resolve, the model from the settings stays in place. The effort
  // behaves likewise, but the fast flag is always taken from the row.
  if (auto chosen = session_model(row.model))
    inputs.model = harness::ModelChoice{chosen->id, chosen->provider, chosen->arg, chosen->label};
  if (row.effort) inputs.thinking = std::string(store::effort_name(*row.effort));
  inputs.fast = row.fast;
  // Must come after the model is settled, since the tier depends on the provider and argument of
  // the model that will launch. A null tier leaves the field as it was.
  if (inputs.model) {
    auto tier =
        workflow::engine::fast_tier_json(inputs.model->provider, inputs.model->arg, row.fast);
    if (!tier.is_null()) inputs.fast_tier = tier.dump();
  }
  return inputs;
}

}  // namespace quorvel::app
