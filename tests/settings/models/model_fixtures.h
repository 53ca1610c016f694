// Providers and stand-ins for the workspace, team-service and catalogue
// services that the model lists read.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/model_lists.h"

namespace quorvel::settings::testing {

// Sets only the id and the efforts. The other fields keep the defaults of ProviderModel, which
// several tests rely on to see what an unset value turns into.
inline ProviderModel model(std::string id, std::vector<Effort> efforts = {}) {
  ProviderModel m;
  m.id = std::move(id);
  m.efforts = std::move(efforts);
  return m;
}

// No key and an empty key are different inputs, so the key is optional: nullopt stands for an
// entry without one, "" for one stored empty.
inline Provider provider(std::optional<std::string> key, std::vector<ProviderModel> models,
                         bool enabled = true) {
  return Provider{ProviderApi::kOpenaiCompletions, "https://llm.example/v1", std::move(key),
                  std::move(models), enabled};
}

inline Model catalogue_row(std::string provider, std::string model_id) {
  Model row;
  // The id has to be joined, and the label copied, before the two strings are moved from below.
  row.id = provider + "/" + model_id;
  row.label = model_id;
  row.arg = std::move(model_id);
  row.provider = std::move(provider);
  return row;
}

// Workspaces held in memory; counts the gateways it was asked for.
struct FakeWorld {
  // The order matters: without a project or workspace id, the first usable entry provides the
  // gateway.
  std::vector<WorkspaceSummary> registry;
  std::map<std::string, std::string> credentials;  // account key -> stored key
  // Project path to workspace id. A project that is not in the map belongs to "personal".
  std::map<std::string, std::string> project_owner;
  ProvidersMap custom;
  // nullopt means that no catalogue has been cached, which is not the same as a cached empty one.
  std::optional<std::vector<Model>> catalogue;
  std::vector<std::string> hidden;
  // Atomic members make the struct neither copyable nor movable, so tests keep one world in place
  // and hand out sources() instead.
  std::atomic<int> credential_reads{0};
  std::atomic<int> catalogue_updates{0};
  std::atomic<int> auth_stale_marks{0};
  std::atomic<int> auth_refreshes{0};

  void add_workspace(std::string id, std::optional<std::string> key, bool archived = false,
                     std::string base_url = "https://team.example/api/") {
    // The corpus name contains the id, so workspaces that share the default base URL still have
    // different connections.
    NimbraConnection connection{std::move(base_url), "corpus-" + id};
    // The account key is derived while the connection is still whole; it is moved into the
    // registry next. Without a key nothing is stored, but the workspace stays connected.
    if (key) credentials[nimbra_account_key(connection)] = *key;
    registry.push_back({std::move(id), archived, std::move(connection)});
  }

  // The lambdas keep a pointer to this world, so it must outlive the returned sources. They look
  // at its fields when called, so a change made after sources() is still seen.
  ModelSources sources() {
    ModelSources s;
    s.find_workspace = [this](std::string_view id) -> Result<WorkspaceSummary> {
      for (const auto& w : registry) {
        if (w.id == id) return w;
      }
      return fail("Workspace not found");
    };
    s.workspace_credentials =
        [this](std::string_view, std::string_view account) -> Result<std::optional<std::string>> {
      // Counted before the lookup, so a read that finds no key counts too.
      ++credential_reads;
      auto found = credentials.find(std::string(account));
      // A missing key is a success with an empty optional; an error would mean that the store
      // could not be read.
      if (found == credentials.end()) return std::optional<std::string>{};
      return std::optional<std::string>{found->second};
    };
    s.workspace_id_of_project =
        [this](std::string_view project) -> Result<std::optional<std::string>> {
      auto found = project_owner.find(std::string(project));
      return std::optional<std::string>{found == project_owner.end() ? "personal" : found->second};
    };
    s.load_workspace_registry = [this]() -> Result<std::vector<WorkspaceSummary>> {
      return registry;
    };
    s.nimbra_api_url = [](std::string_view base, std::string_view path) -> Result<std::string> {
      if (!base.starts_with("https://")) {
        return fail("Use an HTTPS zuf API URL without credentials or a query.");
      }
      // Trailing slashes are removed before the path and one closing slash are added: a base
      // ending in "/api/" with the path "/x" ends in "/api/x/".
      std::string url(base);
      while (url.ends_with('/')) url.pop_back();
      return url + std::string(path) + "/";
    };
    s.cached_model_catalogue = [this] { return catalogue; };
    s.request_catalogue_update = [this] { ++catalogue_updates; };
    s.mark_provider_auth_stale = [this] { ++auth_stale_marks; };
    s.refresh_provider_auth = [this](shell::App*) { ++auth_refreshes; };
    s.read_providers = [this] { return custom; };
    s.hidden_providers = [this] { return hidden; };
    return s;
  }
};

// Reduces rows to their ids, so that one comparison checks content and order together.
inline std::vector<std::string> ids(const std::vector<Model>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

}  // namespace quorvel::settings::testing
