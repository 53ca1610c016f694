/*
 * Adapts the workspace functions to the callbacks the settings area expects. The callbacks that
 * read workspaces share one environment, and full workspaces are narrowed to summaries on the way
 * out. The catalogue wiring builds these sources inside its provider callback, so the files are
 * read when the catalogue asks and not at installation.
 */
#include "app/model_sources.h"

#include <memory>

#include "harness/catalogue_providers.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "settings/team_service_url.h"

namespace quorvel::app {
namespace {

// The connection's address and corpus.
std::optional<settings::NimbraConnection> connection_of(const projects::Workspace& workspace) {
  // No connection is told apart from a connection with empty fields: the summary then carries
  // nullopt.
  if (!workspace.nimbra) return std::nullopt;
  return settings::NimbraConnection{workspace.nimbra->base_url, workspace.nimbra->corpus_id};
}

settings::WorkspaceSummary summary_of(const projects::Workspace& workspace) {
  return {workspace.id, workspace.archived, connection_of(workspace)};
}

}  // namespace

settings::ModelSources model_sources_from_workspaces(projects::WorkspaceEnv env) {
  // The callbacks share ownership of the environment, so it lives as long as the last copy of
  // them. Being const, it cannot be reassigned by one call under another.
  auto shared = std::make_shared<const projects::WorkspaceEnv>(std::move(env));
  settings::ModelSources sources;
  sources.find_workspace = [shared](std::string_view id) -> Result<settings::WorkspaceSummary> {
    return summary_of(QV_TRY(projects::find_workspace(*shared, id)));
  };
  sources.workspace_credentials = [shared](std::string_view id, std::string_view account) {
    return projects::workspace_credentials(*shared, id, account);
  };
  sources.workspace_id_of_project =
      [shared](std::string_view project) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(QV_TRY(projects::workspace_id_of_project(*shared, project)));
  };
  sources.load_workspace_registry = [shared]() -> Result<std::vector<settings::WorkspaceSummary>> {
    auto registry = QV_TRY(projects::load_workspace_registry(*shared));
    std::vector<settings::WorkspaceSummary> summaries;
    // Archived workspaces stay in the list, marked by their flag, so the reader of the summaries
    // has to filter them.
    for (const auto& workspace : registry.workspaces) summaries.push_back(summary_of(workspace));
    return summaries;
  };
  sources.nimbra_api_url = settings::nimbra_api_url;
  return sources;
}

void install_model_catalogue_wiring() {
  harness::set_catalogue_providers(
      [] { return settings::load_default_models(std::nullopt, model_sources_from_workspaces()); });
}

}  // namespace quorvel::app
