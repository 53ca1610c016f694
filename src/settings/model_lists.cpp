/*
 * Builds the rows of the model pickers from three inputs: the custom providers, a gateway provider
 * made in memory from a workspace's stored key, and the agent's catalogue. `list_models` decides
 * where to look for the gateway, merges it into the providers map and hands that map to
 * `build_model_list`, which joins and filters the rows. A failed lookup on the way to the gateway
 * ends as "no gateway", so the other rows still come back. What the functions read comes through
 * the `ModelSources` passed in, or from the default file readers where a reader is left empty.
 */
#include "settings/model_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "base/text.h"
#include "platform/runtime/bounded_pool.h"
#include "settings/app_settings.h"
#include "settings/session_model.h"

namespace quorvel::settings {
namespace {

// Providers whose catalogue entries are never offered.
constexpr std::string_view kRetiredProviders[] = {"google-antigravity", "openai-codex"};

constexpr std::string_view kKnownHarnesses[] = {"pi", "pi_sandbox"};

// The one model a gateway provider carries. Its limits and efforts are constants, so they do not
// follow a change on the service's side.
ProviderModel gateway_model() {
  return ProviderModel{
      .id = "deepseek-v4.1-flash",
      .name = "DeepSeek V4.1 Flash",
      .context_window = 1048576,
      .max_tokens = 32768,
      .efforts = {Effort::kLow, Effort::kHigh, Effort::kMax},
      .default_effort = Effort::kHigh,
      .adaptive_thinking = std::nullopt,
      .accepts_images = true,
      .reasoning_replay = true,
  };
}

ProvidersMap read_custom_providers(const ModelSources& sources) {
  return sources.read_providers ? sources.read_providers() : read_providers();
}

std::vector<std::string> hidden_providers(const ModelSources& sources) {
  return sources.hidden_providers ? sources.hidden_providers()
                                  : read_app_settings().hidden_providers;
}

// `read_custom_providers` on another thread while `gateway` runs on this one.
ProvidersMap merged_with(const ModelSources& sources,
                         const std::function<std::optional<Provider>()>& gateway) {
  // Started before `gateway()` so that the two reads overlap; waiting on `custom` first would run
  // them one after the other. The task borrows `sources` by reference.
  auto custom = runtime::in_fanout([&sources] { return read_custom_providers(sources); });
  std::optional<Provider> found = gateway();
  return merge_gateway_provider(custom.get(), std::move(found));
}

bool contains(std::span<const std::string_view> words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

// The base URL goes in exactly as the connection holds it, so the same service written with and
// without a trailing slash has two different keys.
std::string nimbra_account_key(const NimbraConnection& connection) {
  return fmt::format("nimbra@{}/{}", connection.base_url, connection.corpus_id);
}

std::optional<Provider> workspace_gateway_provider(std::string_view workspace_id,
                                                   const ModelSources& sources) {
  // Calling an empty `std::function` throws, so all three services are checked before the first is
  // used.
  if (!sources.find_workspace || !sources.workspace_credentials || !sources.nimbra_api_url) {
    return std::nullopt;
  }
  auto workspace = sources.find_workspace(workspace_id);
  if (!workspace || !workspace->nimbra) return std::nullopt;
  const NimbraConnection& connection = *workspace->nimbra;

  auto credential = sources.workspace_credentials(workspace_id, nimbra_account_key(connection));
  // Two layers: the outer result fails when the credential cannot be read, the inner optional is
  // empty when none is stored. Both mean no gateway.
  if (!credential || !*credential) return std::nullopt;
  // `key` is a view into `credential`, which must stay alive and unchanged until the key is copied
  // into the provider below.
  const std::string_view key = text::trim(**credential);
  if (key.empty()) return std::nullopt;

  auto url = sources.nimbra_api_url(connection.base_url, kGatewayModelsPath);
  if (!url) return std::nullopt;
  std::string base_url = std::move(*url);
  while (base_url.ends_with('/')) base_url.pop_back();

  return Provider{
      .api = ProviderApi::kOpenaiCompletions,
      .base_url = std::move(base_url),
      .api_key = std::string(key),
      .models = {gateway_model()},
      .enabled = true,
  };
}

std::optional<Provider> workspace_default_models(const std::optional<std::string>& project,
                                                 const ModelSources& sources) {
  // A project settles the answer: when its workspace has no gateway the result is none, with no
  // fallback to the registry walk below.
  if (project) {
    if (!sources.workspace_id_of_project) return std::nullopt;
    auto owner = sources.workspace_id_of_project(*project);
    if (!owner || !*owner) return std::nullopt;
    return workspace_gateway_provider(**owner, sources);
  }
  if (!sources.load_workspace_registry) return std::nullopt;
  auto registry = sources.load_workspace_registry();
  if (!registry) return std::nullopt;
  // One workspace at a time; the first that yields a gateway ends the walk.
  for (const WorkspaceSummary& workspace : *registry) {
    if (workspace.archived) continue;
    // Only the id is taken from the summary; the connection is looked up again through
    // `find_workspace`, so a workspace that lookup cannot read is passed over.
    if (auto gateway = workspace_gateway_provider(workspace.id, sources)) return gateway;
  }
  return std::nullopt;
}

ProvidersMap merge_gateway_provider(ProvidersMap providers, std::optional<Provider> gateway) {
  // `try_emplace` leaves an existing record alone even when it is disabled, so a disabled "zuf" in
  // the file also keeps the workspace gateway out of the list.
  if (gateway) providers.try_emplace(std::string(kGatewayProviderName), std::move(*gateway));
  return providers;
}

ProvidersMap load_default_models(const std::optional<std::string>& project,
                                 const ModelSources& sources) {
  return merged_with(sources, [&] { return workspace_default_models(project, sources); });
}

std::vector<Model> cached_catalogue(const ModelSources& sources) {
  if (!sources.cached_model_catalogue) return {};
  return sources.cached_model_catalogue().value_or(std::vector<Model>{});
}

std::vector<Model> build_catalogue_rows(std::vector<Model> custom_rows,
                                        const std::vector<Model>& catalogue) {
  // Filled before `custom_rows` is moved from. Catalogue ids are not added, so two catalogue
  // entries with the same id both stay.
  std::set<std::string, std::less<>> custom_ids;
  for (const Model& row : custom_rows) custom_ids.insert(row.id);
  std::vector<Model> rows = std::move(custom_rows);
  for (const Model& entry : catalogue) {
    if (custom_ids.contains(entry.id) || contains(kRetiredProviders, entry.provider)) continue;
    Model row = entry;
    // Replaces whatever tier the catalogue entry came with. The refusal is asked for on each
    // build, so a new one shows in the next list.
    row.fast = fast_tier(row.provider, row.arg);
    if (row.fast) row.fast->unavailable = is_fast_refused(row.provider, row.arg);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Model> build_model_list(const ProvidersMap& providers, const ModelSources& sources) {
  std::vector<Model> rows =
      build_catalogue_rows(custom_provider_rows(providers), sources.refresh_model_catalogue
                                                                ? sources.refresh_model_catalogue()
                                                                : cached_catalogue(sources));
  const std::vector<std::string> hidden = hidden_providers(sources);
  const bool gateway_listed = providers.contains(std::string(kGatewayProviderName));
  // The filter runs over custom and catalogue rows alike: a custom provider "a" that is disabled
  // also removes the catalogue rows whose provider is "a". A provider absent from the map passes
  // this test, as catalogue providers need no record there.
  std::erase_if(rows, [&](const Model& row) {
    if (std::ranges::find(hidden, row.provider) != hidden.end()) return true;
    if (auto provider = providers.find(row.provider);
        provider != providers.end() && !provider->second.enabled) {
      return true;
    }
    // Catalogue rows can name the gateway too; without a record in the map they would have no
    // provider behind them.
    return row.provider == kGatewayProviderName && !gateway_listed;
  });
  return rows;
}

std::string serialize_model_rows(const std::vector<Model>& rows) { return json::write(rows); }

std::vector<Model> list_models(const std::optional<std::string>& harness,
                               const std::optional<std::string>& project,
                               const std::optional<std::string>& workspace_id,
                               const ModelSources& sources) {
  // An absent harness passes. An unknown one returns before any file or workspace is read.
  if (harness && !contains(kKnownHarnesses, *harness)) return {};
  ProvidersMap providers;
  // A project wins over a workspace id when both are given; with neither, `load_default_models`
  // walks the registry.
  if (!project && workspace_id) {
    providers =
        merged_with(sources, [&] { return workspace_gateway_provider(*workspace_id, sources); });
  } else {
    providers = load_default_models(project, sources);
  }
  return build_model_list(providers, sources);
}

}  // namespace quorvel::settings
