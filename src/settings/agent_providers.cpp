/*
 * Turns the configured custom providers into two forms: definitions that are written to a file for
 * pi, and model rows for listing. Both take their efforts from offered_efforts, so a model shows
 * the same levels in each. Definitions and custom_provider_rows cover usable providers only, while
 * custom_provider_models covers them all. migrate_model_ref keeps row ids in the current spelling
 * of model references.
 */
#include "settings/agent_providers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/atomic_file.h"

namespace quorvel::settings {
namespace {

constexpr std::string_view kUnknownReference = "unknown";
constexpr std::string_view kRetiredGooglePrefix = "google-antigravity/";
constexpr std::string_view kGooglePrefix = "google/";
constexpr std::string_view kRetiredGeminiPro = "gemini-3.1-pro";
constexpr std::string_view kGeminiProPreview = "gemini-3.1-pro-preview";

// The efforts a custom model can offer, in the order they are listed; "ultra"
// is not one of them.
constexpr std::array kOfferedEfforts = {Effort::kLow, Effort::kMedium, Effort::kHigh,
                                        Effort::kXhigh, Effort::kMax};

// Each offered effort that occurs anywhere in the model's list, once, in order.
std::vector<Effort> offered_efforts(const ProviderModel& model) {
  // Walking the fixed list instead of the model's gives the order and drops duplicates: high, low,
  // high becomes low, high.
  std::vector<Effort> kept;
  for (Effort effort : kOfferedEfforts) {
    if (std::ranges::find(model.efforts, effort) != model.efforts.end()) kept.push_back(effort);
  }
  return kept;
}

bool offers(const std::vector<Effort>& efforts, Effort effort) {
  return std::ranges::find(efforts, effort) != efforts.end();
}

// An effort that is not offered gives none, which leaves its entry in the level map unset.
std::optional<std::string> level(const std::vector<Effort>& efforts, Effort effort,
                                 std::string_view word) {
  if (!offers(efforts, effort)) return std::nullopt;
  return std::string(word);
}

std::string model_name(const ProviderModel& model) { return model.name.value_or(model.id); }

ModelDefinition model_definition(const ProviderModel& model) {
  const std::vector<Effort> efforts = offered_efforts(model);
  ModelDefinition definition;
  definition.id = model.id;
  definition.name = model_name(model);
  // Decided by the filtered list, so a model that lists only "ultra" counts as not reasoning and
  // has no level set.
  definition.reasoning = !efforts.empty();
  definition.thinking_level_map = {
      .minimal = std::nullopt,
      .low = level(efforts, Effort::kLow, "low"),
      .medium = level(efforts, Effort::kMedium, "medium"),
      .high = level(efforts, Effort::kHigh, "high"),
      .xhigh = level(efforts, Effort::kXhigh, "xhigh"),
      .max = level(efforts, Effort::kMax, "max"),
  };
  definition.adaptive_thinking = model.adaptive_thinking;
  definition.reasoning_replay = model.reasoning_replay;
  definition.input = model.accepts_images ? std::vector<std::string>{"text", "image"}
                                          : std::vector<std::string>{"text"};
  // The definition always carries numbers, with defaults for missing ones; model_row instead
  // leaves a missing context window unset.
  definition.context_window = model.context_window.value_or(kDefaultContextWindow);
  definition.max_tokens = model.max_tokens.value_or(kDefaultMaxTokens);
  return definition;
}

Model model_row(const std::string& provider_name, const ProviderModel& model) {
  Model row;
  // Only the id is migrated. For provider "google-antigravity" and model "gemini-3.1-pro" it
  // becomes "google/gemini-3.1-pro-preview", while `arg` and `provider` keep the configured words.
  row.id = migrate_model_ref(provider_name + "/" + model.id);
  row.label = model_name(model);
  row.efforts = offered_efforts(model);
  // A default outside the offered efforts is dropped, so a row never has a default that its own
  // list lacks.
  if (model.default_effort && offers(row.efforts, *model.default_effort)) {
    row.default_effort = model.default_effort;
  }
  row.arg = model.id;
  row.provider = provider_name;
  row.accepts_images = model.accepts_images;
  row.context_window = model.context_window;
  return row;
}

}  // namespace

// "unknown" becomes an empty string, and a reference without the retired prefix is returned
// unchanged, so migrating twice gives the same result as once. The model is renamed only on an
// exact match after that prefix: "google/gemini-3.1-pro" stays as it is.
std::string migrate_model_ref(std::string_view reference) {
  if (reference == kUnknownReference) return {};
  if (!reference.starts_with(kRetiredGooglePrefix)) return std::string(reference);
  std::string_view rest = reference.substr(kRetiredGooglePrefix.size());
  if (rest == kRetiredGeminiPro) rest = kGeminiProPreview;
  return std::string(kGooglePrefix) + std::string(rest);
}

bool provider_usable(const Provider& provider) {
  return provider.enabled && provider.api_key && !provider.api_key->empty();
}

std::vector<ProviderDefinition> providers_for_pi(const ProvidersMap& providers) {
  std::vector<ProviderDefinition> definitions;
  for (const auto& [name, provider] : providers) {
    // This check also makes the dereference of the key below valid. A usable provider with no
    // models still gets a definition, with an empty list.
    if (!provider_usable(provider)) continue;
    ProviderDefinition definition{name, provider.api, provider.base_url, *provider.api_key, {}};
    for (const ProviderModel& model : provider.models) {
      definition.models.push_back(model_definition(model));
    }
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

std::string provider_definitions_text(const std::vector<ProviderDefinition>& definitions) {
  return json::write(definitions);
}

Result<void> write_provider_definitions(const std::filesystem::path& file,
                                        const std::vector<ProviderDefinition>& definitions) {
  auto written = write_file_atomic(file, provider_definitions_text(definitions));
  if (!written) {
    return fail(std::move(written.error()).context("could not write the provider definitions"));
  }
  return {};
}

std::vector<Model> custom_provider_models(const ProvidersMap& providers) {
  std::vector<Model> rows;
  for (const auto& [name, provider] : providers) {
    for (const ProviderModel& model : provider.models) rows.push_back(model_row(name, model));
  }
  return rows;
}

std::vector<Model> custom_provider_rows(const ProvidersMap& providers) {
  std::vector<Model> rows = custom_provider_models(providers);
  std::erase_if(rows, [&](const Model& row) {
    // The lookup works because `provider` holds the map's own key; the migrated id may begin with
    // a different provider name.
    auto provider = providers.find(row.provider);
    return provider == providers.end() || !provider_usable(provider->second);
  });
  return rows;
}

}  // namespace quorvel::settings
