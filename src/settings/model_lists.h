// The model lists of the interface and the providers map with the workspace
// gateway.
//
// The gateway provider "zuf" is built in memory, on every call, from a
// workspace's team-service connection and its stored key; it is never written
// to "providers.json" and nothing here reaches the network. A provider named
// "zuf" in "providers.json" wins over it.
//
// The services of other areas (workspaces, the team service's URL rule, the
// agent's model catalogue, the sign-in list) come in through `ModelSources`;
// a member left empty means the service is absent: no workspace, no
// catalogue, nothing to refresh.
//
// Threads: every function may be called from any thread; those that read
// files or workspaces block, so call them from a worker. Nothing here holds
// a lock; the reads take their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "settings/agent_providers.h"
#include "settings/providers.h"

namespace quorvel::shell {
class App;
}

namespace quorvel::settings {

inline constexpr std::string_view kGatewayProviderName = "zuf";
inline constexpr std::string_view kGatewayModelsPath = "/v1/models";
inline constexpr std::string_view kModelsChangedEvent = "models_changed";

// A workspace's connection to the team repository service.
struct NimbraConnection {
  std::string base_url;
  std::string corpus_id;
};

// What the model lists read of a workspace.
struct WorkspaceSummary {
  std::string id;
  bool archived = false;
  std::optional<NimbraConnection> nimbra;
};

struct ModelSources {
  // Workspaces. An error means the workspace (or the registry) cannot be read.
  std::function<Result<WorkspaceSummary>(std::string_view workspace_id)> find_workspace;
  // The credential stored for `account` in the workspace; none when unset.
  std::function<Result<std::optional<std::string>>(std::string_view workspace_id,
                                                   std::string_view account)>
      workspace_credentials;
  // The workspace owning a project ("personal" when no other does).
  std::function<Result<std::optional<std::string>>(std::string_view project)>
      workspace_id_of_project;
  // Every workspace, in registry order.
  std::function<Result<std::vector<WorkspaceSummary>>()> load_workspace_registry;
  // The team service's URL of `path` under a connection's base URL.
  std::function<Result<std::string>(std::string_view base_url, std::string_view path)>
      nimbra_api_url;

  // The agent's catalogue as its cache holds it; none when there is none yet.
  std::function<std::optional<std::vector<Model>>()> cached_model_catalogue;
  // The catalogue for the model list, which may ask the agent and revalidate
  // in the background; empty: the cached one.
  std::function<std::vector<Model>()> refresh_model_catalogue;
  // Starts a catalogue update in the background, or asks the running one to
  // run once more; returns at once.
  std::function<void()> request_catalogue_update;
  // The sign-in list: mark the cache stale, and refresh it in the background.
  std::function<void()> mark_provider_auth_stale;
  // Given the application, which hears "provider_auth_changed" from it.
  std::function<void(shell::App* app)> refresh_provider_auth;

  // The lenient read of "providers.json"; empty: `read_providers`.
  std::function<ProvidersMap()> read_providers;
  // The "hiddenProviders" setting; empty: read from "settings.json".
  std::function<std::vector<std::string>()> hidden_providers;
};

// The account key of a connection's stored team-service credential.
std::string nimbra_account_key(const NimbraConnection& connection);

// The gateway provider "zuf" of one workspace, or none when the workspace is
// gone, has no connection, no key (or one of white space only), or a base
// URL that is not a valid team-service URL.
std::optional<Provider> workspace_gateway_provider(std::string_view workspace_id,
                                                   const ModelSources& sources);
// With a project: the gateway of the project's workspace. Without one: the
// first gateway of the non-archived workspaces, in registry order.
std::optional<Provider> workspace_default_models(const std::optional<std::string>& project,
                                                 const ModelSources& sources);
// Inserts the gateway under "zuf" unless the map already holds a "zuf".
ProvidersMap merge_gateway_provider(ProvidersMap providers, std::optional<Provider> gateway);
// "providers.json" with the gateway merged in; the two are read concurrently.
ProvidersMap load_default_models(const std::optional<std::string>& project,
                                 const ModelSources& sources);

// The catalogue as its cache holds it; empty when there is none.
std::vector<Model> cached_catalogue(const ModelSources& sources);
// The custom rows first, then the catalogue's rows, less those whose id is a
// custom row's and those of the retired providers; each catalogue row gets
// its fast tier, marked unavailable when refused in this run.
std::vector<Model> build_catalogue_rows(std::vector<Model> custom_rows,
                                        const std::vector<Model>& catalogue);
// The rows for the interface: the usable custom providers and the catalogue,
// less hidden or disabled providers, and less "zuf" unless the map has one.
std::vector<Model> build_model_list(const ProvidersMap& providers, const ModelSources& sources);
// The JSON array of rows; "fast" only on rows that have a tier.
std::string serialize_model_rows(const std::vector<Model>& rows);

// The rows of `list_models`: empty for a harness other than "pi" and
// "pi_sandbox"; with a workspace id and no project, that workspace's gateway.
std::vector<Model> list_models(const std::optional<std::string>& harness,
                               const std::optional<std::string>& project,
                               const std::optional<std::string>& workspace_id,
                               const ModelSources& sources);

}  // namespace quorvel::settings
