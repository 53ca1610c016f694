/*
 * Offers the model list and its refresh as commands. Both handlers share one constant
 * ModelSources, which lives as long as a table entry holds it. Listing passes it to list_models,
 * while refreshing calls the source functions that are set and then tells the page.
 */
#include "settings/model_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::settings {
namespace {

using command::Command;
using command::CommandKind;
using command::Json;
namespace arg = command::arg;

constexpr CommandKind kTask = CommandKind::kAsynchronous;

Result<Json> refresh_models(const ModelSources& sources, shell::App* app) {
  // Each source function may be empty and is then skipped. Provider auth is marked stale before
  // its refresh is called, and the event goes out last, so the page is not told to refetch before
  // these calls were made.
  if (sources.request_catalogue_update) sources.request_catalogue_update();
  if (sources.mark_provider_auth_stale) sources.mark_provider_auth_stale();
  if (sources.refresh_provider_auth) sources.refresh_provider_auth(app);
  // The page refetches on the event; a page that is gone misses nothing.
  (void)app->emit(kModelsChangedEvent, nullptr);
  return nullptr;
}

}  // namespace

void add_model_commands(std::vector<Command>& commands, ModelSources sources) {
  auto shared = std::make_shared<const ModelSources>(std::move(sources));
  commands.push_back(command::make_command(
      "list_models", kTask,
      [shared](std::optional<std::string> harness, std::optional<std::string> project,
               std::optional<std::string> workspace_id) {
        return list_models(harness, project, workspace_id, *shared);
      },
      arg::optional_text("harness"), arg::optional_text("project"),
      arg::optional_text("workspaceId")));
  commands.push_back(command::make_command(
      "refresh_models", kTask,
      [shared](shell::App* app) -> Result<Json> { return refresh_models(*shared, app); },
      arg::app()));
}

}  // namespace quorvel::settings
