// The custom providers of "providers.json" in the two forms the rest of the
// program uses: provider definitions for the agent (the only form that
// carries a provider's API key out of the core), and model rows (`Model`,
// the row type of the model pickers and of session model resolution).
//
// A provider is usable when it is enabled and has an API key that is not the
// empty text. The definitions reach the agent only through a 0600 file whose
// path the agent is given in `kProviderDefinitionsFileVariable`: never the
// key itself in the agent's environment, a log line or a command answer.
//
// Threads: plain functions of their arguments, callable from any thread;
// `write_provider_definitions` blocks on the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "settings/effort.h"
#include "settings/providers.h"

namespace quorvel::settings {

// One faster, dearer service tier of one model: the agent writes `field`
// with `value` into that model's request bodies.
struct FastTier {
  std::string field;
  std::string value;
  std::optional<std::string> beta;  // sent as the provider's beta header
  double multiplier = 1.0;          // cost multiplier of the tier
  bool priced_by_pi = false;        // the agent's own cost already reflects the tier
  bool unavailable = false;         // the provider refused the tier in this run
  friend bool operator==(const FastTier&, const FastTier&) = default;
};

constexpr auto json_schema(json::For<FastTier>) {
  using T = FastTier;
  return json::record<T>("FastTier", json::required("field", &T::field),
                         json::required("value", &T::value),
                         json::optional("beta", &T::beta).omit_when_none(),
                         json::required("multiplier", &T::multiplier),
                         json::required("pricedByPi", &T::priced_by_pi),
                         json::defaulted("unavailable", &T::unavailable))
      .without_array_form();
}

// One model row of the pickers: a custom provider's model or an entry of the
// agent's catalogue.
struct Model {
  std::string id;  // "provider/model"
  std::string label;
  std::vector<Effort> efforts;
  std::optional<Effort> default_effort;
  std::string arg;  // the model id the agent is started with
  std::string provider;
  bool accepts_images = false;
  std::optional<std::uint64_t> context_window;
  bool secondary = false;
  std::optional<FastTier> fast;
  friend bool operator==(const Model&, const Model&) = default;
};

constexpr auto json_schema(json::For<Model>) {
  using T = Model;
  return json::record<T>("Model", json::required("id", &T::id), json::required("label", &T::label),
                         json::required("efforts", &T::efforts),
                         json::optional("defaultEffort", &T::default_effort),
                         json::required("arg", &T::arg), json::defaulted("provider", &T::provider),
                         json::defaulted("acceptsImages", &T::accepts_images),
                         json::optional("contextWindow", &T::context_window),
                         json::defaulted("secondary", &T::secondary),
                         json::optional("fast", &T::fast).omit_when_none())
      .without_array_form();
}

// The reference to use in place of a stored one: "unknown" becomes the empty
// text and the retired "google-antigravity/..." models move to "google/...";
// every other reference is returned unchanged.
std::string migrate_model_ref(std::string_view reference);

// The reasoning levels a model offers the agent; none means not offered.
// "minimal" is never offered for a custom model.
struct ThinkingLevelMap {
  std::optional<std::string> minimal;
  std::optional<std::string> low;
  std::optional<std::string> medium;
  std::optional<std::string> high;
  std::optional<std::string> xhigh;
  std::optional<std::string> max;
  friend bool operator==(const ThinkingLevelMap&, const ThinkingLevelMap&) = default;
};

constexpr auto json_schema(json::For<ThinkingLevelMap>) {
  using T = ThinkingLevelMap;
  return json::record<T>("ThinkingLevelMap", json::optional("minimal", &T::minimal),
                         json::optional("low", &T::low), json::optional("medium", &T::medium),
                         json::optional("high", &T::high), json::optional("xhigh", &T::xhigh),
                         json::optional("max", &T::max))
      .without_array_form();
}

struct ModelDefinition {
  std::string id;
  std::string name;
  bool reasoning = false;
  ThinkingLevelMap thinking_level_map;
  std::optional<bool> adaptive_thinking;
  std::optional<bool> reasoning_replay;
  std::vector<std::string> input;
  std::uint64_t context_window = 0;
  std::uint64_t max_tokens = 0;
  friend bool operator==(const ModelDefinition&, const ModelDefinition&) = default;
};

constexpr auto json_schema(json::For<ModelDefinition>) {
  using T = ModelDefinition;
  return json::record<T>("ModelDefinition", json::required("id", &T::id),
                         json::required("name", &T::name),
                         json::required("reasoning", &T::reasoning),
                         json::required("thinkingLevelMap", &T::thinking_level_map),
                         json::optional("adaptiveThinking", &T::adaptive_thinking),
                         json::optional("reasoningReplay", &T::reasoning_replay),
                         json::required("input", &T::input),
                         json::required("contextWindow", &T::context_window),
                         json::required("maxTokens", &T::max_tokens))
      .without_array_form();
}

// One usable provider as the agent-side extension registers it. Holds the
// API key: never log it or send it to the interface.
struct ProviderDefinition {
  std::string name;
  ProviderApi api = ProviderApi::kAnthropicMessages;
  std::string base_url;
  std::string api_key;  // unchanged, not trimmed
  std::vector<ModelDefinition> models;
  friend bool operator==(const ProviderDefinition&, const ProviderDefinition&) = default;
};

constexpr auto json_schema(json::For<ProviderDefinition>) {
  using T = ProviderDefinition;
  return json::record<T>("ProviderDefinition", json::required("name", &T::name),
                         json::required("api", &T::api), json::required("baseUrl", &T::base_url),
                         json::required("apiKey", &T::api_key),
                         json::required("models", &T::models))
      .without_array_form();
}

// What a model gets when its file leaves these unset (a stored 0 stays 0).
inline constexpr std::uint64_t kDefaultContextWindow = 128000;
inline constexpr std::uint64_t kDefaultMaxTokens = 32000;

// The variable that gives the agent the path of its provider definitions file.
inline constexpr std::string_view kProviderDefinitionsFileVariable = "QUORVEL_PROVIDERS_FILE";

// Enabled, with a key that is not the empty text (white space counts as a key).
bool provider_usable(const Provider& provider);

// The definitions of the usable providers, in name order; empty when none is.
std::vector<ProviderDefinition> providers_for_pi(const ProvidersMap& providers);
// The compact JSON array of the definitions.
std::string provider_definitions_text(const std::vector<ProviderDefinition>& definitions);
// Writes the compact JSON array to `file` through the atomic writer, so that
// it ends with mode 0600; the folder holding it must exist. Fails with "could
// not write the provider definitions" and the cause (never the content).
Result<void> write_provider_definitions(const std::filesystem::path& file,
                                        const std::vector<ProviderDefinition>& definitions);

// The rows of every model of every provider, usable or not: provider-name
// order, then each provider's stored model order.
std::vector<Model> custom_provider_models(const ProvidersMap& providers);
// `custom_provider_models` of the usable providers only, in the same order.
std::vector<Model> custom_provider_rows(const ProvidersMap& providers);

}  // namespace quorvel::settings
