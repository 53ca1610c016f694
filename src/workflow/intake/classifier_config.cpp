/*
 * Decides which classifier may answer one reading and packs the result into a backend that the
 * caller owns. The load function reads settings, providers and the workspace connection from disk,
 * then hands them to the choosing function, which touches the file system only to resolve the
 * project path. A primary route and a fallback chat model are chosen independently, so a backend
 * may carry either or both, and none is returned when both are missing. An unusable setting is
 * never an error here: that route is left out, in several cases with a warning in the log.
 */
#include "workflow/intake/classifier_config.h"

#include <filesystem>

#include "base/log.h"
#include "projects/team/team_service_http.h"
#include "settings/team_service_url.h"
#include "workflow/intake/cache_status.h"
#include "workflow/log_targets.h"

namespace quorvel::workflow::intake {
namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// A value of blanks alone counts as missing, just like an absent one.
bool present(const std::optional<std::string>& text) { return text && !trimmed(*text).empty(); }

// Symbolic links and dot segments are resolved, so two spellings of one folder share a cache
// scope. When the path can't be resolved, for instance because it doesn't exist, the text is used
// as given.
std::string canonical_scope(std::string_view project_path) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(project_path), error);
  return error ? std::string(project_path) : canonical.string();
}

std::optional<ChatFallback> choose_fallback(const settings::IntakeSettings& intake,
                                            const settings::ProvidersMap& providers) {
  if (!intake.fallback_model) return std::nullopt;
  const std::string& setting = *intake.fallback_model;
  // Only the first slash separates provider from model, so "acme/x/y" means provider "acme" and
  // model "x/y". "acme", "/x" and "acme/" are all refused, because one half would be empty.
  const auto slash = setting.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == setting.size()) return std::nullopt;
  const std::string provider_name = setting.substr(0, slash);
  // Tested before the lookup, so a configured provider of this name can't bring the route back.
  if (provider_name == "nimbra") {
    log::warn(kIntakeLogTarget,
              "[intake] the stand-in model {} was a hosted model, which quorvel no longer offers; "
              "choose another in Settings → Workflow intake",
              setting);
    return std::nullopt;
  }
  const auto found = providers.find(provider_name);
  if (found == providers.end()) return std::nullopt;
  const auto& provider = found->second;
  if (!provider.enabled || !present(provider.api_key) ||
      provider.api == settings::ProviderApi::kOpenaiResponses)
    return std::nullopt;
  // Callers append their own path to the base, so trailing slashes go before the address is
  // checked and stored.
  std::string base = provider.base_url;
  while (base.ends_with('/')) base.pop_back();
  if (!check_credential_url(base)) {
    log::warn(kIntakeLogTarget, "[intake] the stand-in model {} is not used: {}", setting,
              kUnsafeClassifierUrl);
    return std::nullopt;
  }
  // The Responses API was turned away above, so whatever isn't Anthropic Messages is spoken to as
  // OpenAI completions.
  return ChatFallback{base, *provider.api_key, setting.substr(slash + 1), setting,
                      provider.api == settings::ProviderApi::kAnthropicMessages
                          ? ChatFallback::Api::AnthropicMessages
                          : ChatFallback::Api::OpenAiCompletions};
}

// The decision model's route: the user's own token, else the project's
// connected workspace.
void choose_primary_route(const settings::IntakeSettings& intake,
                          const std::optional<projects::ServiceConnection>& connection,
                          ClassifierBackend& backend) {
  // Once both token and account are filled in, the workspace is no longer considered: if the
  // address is then refused, the backend has no primary route.
  if (present(intake.api_key) && present(intake.account_id)) {
    PrimaryRoute route{PrimaryRoute::Kind::OwnToken,
                       own_token_url(intake.base_url, trimmed(*intake.account_id)),
                       trimmed(*intake.api_key)};
    if (check_credential_url(route.url)) {
      backend.primary = std::move(route);
    } else {
      log::warn(kIntakeLogTarget, "[intake] the Workers AI address is not usable: {}",
                kUnsafeClassifierUrl);
    }
  } else if (connection) {
    auto url = settings::nimbra_api_url(connection->base_url, "/v1/qaz/systemone");
    if (url) {
      backend.primary = PrimaryRoute{PrimaryRoute::Kind::Workspace, *url, trimmed(connection->key),
                                     std::string(kModelWord), connection->vault_id};
      // This pointer shares an empty owner, so it never deletes the client it points to, yet still
      // tests as non-null. The referenced client must therefore outlive every copy of the backend.
      backend.workspace_client = std::shared_ptr<const http::Client>(
          std::shared_ptr<void>(), &projects::nimbra_http_client());
    } else {
      log::warn(kIntakeLogTarget, "[intake] zuf's Juvo address is not usable: {}",
                url.error().text());
    }
  }
}

}  // namespace

std::shared_ptr<const http::Client> intake_http_client() {
  // Built on first use and shared from then on; the language makes that first construction
  // thread-safe.
  static const auto client = std::make_shared<const http::Client>(std::chrono::seconds(8));
  return client;
}

std::optional<ClassifierBackend> choose_intake_classifier(
    const ClassifierInputs& inputs, std::string_view project_path, bool allow_fallback,
    const std::shared_ptr<DecisionCacheStatus>& cache) {
  // Read before the route is chosen, so if the epoch moves meanwhile, the binding still carries
  // the earlier number.
  const std::uint64_t epoch = cache ? cache->epoch() : 0;
  const settings::IntakeSettings intake = inputs.intake.value_or(settings::IntakeSettings{});
  ClassifierBackend backend;
  backend.client = intake_http_client();
  // The switch turns off the decision model only; a fallback model the
  // caller allows still answers.
  if (intake.enabled) choose_primary_route(intake, inputs.connection, backend);
  // The cache serves the primary route alone; a backend with just a fallback gets neither binding
  // nor cache.
  if (backend.primary && intake.cache_enabled && cache) {
    backend.cache_binding = CacheBinding{canonical_scope(project_path), epoch};
    backend.cache = cache;
  }
  if (allow_fallback) backend.fallback = choose_fallback(intake, inputs.providers);
  if (!backend.primary && !backend.fallback) return std::nullopt;
  return backend;
}

std::optional<ClassifierBackend> load_intake_classifier(
    const projects::WorkspaceEnv& env, std::string_view project_path, bool allow_fallback,
    const std::shared_ptr<DecisionCacheStatus>& cache) {
  ClassifierInputs inputs;
  inputs.intake = settings::read_app_settings().intake;
  const bool enabled = !inputs.intake || inputs.intake->enabled;
  // Being disabled implies that the section exists, which is why the second dereference needs no
  // test. Leaving here saves reading the providers when nothing could answer.
  if (!enabled && !(allow_fallback && inputs.intake->fallback_model)) return std::nullopt;
  inputs.providers = settings::read_providers();
  // Without the decision model no workspace route is needed.
  if (enabled) {
    if (auto connection = projects::project_service_connection(env, project_path); connection) {
      inputs.connection = std::move(*connection);
    } else {
      // A failed read only costs the workspace route; the user's own token or the fallback can
      // still answer.
      log::warn(kIntakeLogTarget, "[intake] the workspace connection could not be read: {}",
                connection.error().text());
    }
  }
  return choose_intake_classifier(inputs, project_path, allow_fallback, cache);
}

}  // namespace quorvel::workflow::intake
