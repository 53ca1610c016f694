// "providers.json": the user's own model providers, one record per provider
// name, each with the chat API it speaks, its base URL, its API key and its
// models.
//
// The API key is kept in this file (written 0600 through the atomic writer,
// in the 0700 data directory) and leaves the core only in the provider
// definitions handed to the agents the program starts: the interface's list
// (`ProviderListEntry`) carries only whether a key is set and a hint of its
// end, and no log line or error text here holds it.
//
// `read_providers_file` is strict, for the changes; `read_providers` never
// fails, for everyone else. Every change goes through `change_providers`,
// under the providers write lock from the strict read to the end of the
// write. Nothing is cached.
//
// Threads: every function may be called from any thread; the file functions
// block, so call them from a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "settings/effort.h"

namespace quorvel::settings {

inline constexpr std::string_view kProvidersFileName = "providers.json";
inline constexpr std::string_view kProvidersLogTarget = "qib_lib::providers";

enum class ProviderApi { kAnthropicMessages, kOpenaiCompletions, kOpenaiResponses };

constexpr auto json_schema(json::For<ProviderApi>) {
  return json::string_enum<ProviderApi>("ProviderApi",
                                        {{ProviderApi::kAnthropicMessages, "anthropic-messages"},
                                         {ProviderApi::kOpenaiCompletions, "openai-completions"},
                                         {ProviderApi::kOpenaiResponses, "openai-responses"}});
}

struct ProviderModel {
  std::string id;
  std::optional<std::string> name;  // where a name is needed and none is set, the id serves
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_tokens;
  std::vector<Effort> efforts;  // as the user listed them
  std::optional<Effort> default_effort;
  std::optional<bool> adaptive_thinking;
  bool accepts_images = true;
  std::optional<bool> reasoning_replay;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

constexpr auto json_schema(json::For<ProviderModel>) {
  using T = ProviderModel;
  return json::record<T>(
             "ProviderModel", json::required("id", &T::id), json::optional("name", &T::name),
             json::optional("contextWindow", &T::context_window),
             json::optional("maxTokens", &T::max_tokens), json::defaulted("efforts", &T::efforts),
             json::optional("defaultEffort", &T::default_effort),
             json::optional("adaptiveThinking", &T::adaptive_thinking).omit_when_none(),
             json::defaulted("acceptsImages", &T::accepts_images),
             json::optional("reasoningReplay", &T::reasoning_replay).omit_when_none())
      .without_array_form();
}

// One provider; its name is the key it is stored under.
struct Provider {
  ProviderApi api = ProviderApi::kAnthropicMessages;
  std::string base_url;
  std::optional<std::string> api_key;  // a secret: see the header paragraph
  std::vector<ProviderModel> models{};
  bool enabled = true;
  friend bool operator==(const Provider&, const Provider&) = default;
};

constexpr auto json_schema(json::For<Provider>) {
  using T = Provider;
  return json::record<T>(
             "Provider", json::required("api", &T::api), json::required("baseUrl", &T::base_url),
             json::optional("apiKey", &T::api_key), json::defaulted("models", &T::models),
             json::defaulted("enabled", &T::enabled))
      .without_array_form();
}

// By name, in ascending byte order; a name given twice keeps its last record.
using ProvidersMap = std::map<std::string, Provider>;

struct ProvidersFile {
  ProvidersMap providers;
  friend bool operator==(const ProvidersFile&, const ProvidersFile&) = default;
};

constexpr auto json_schema(json::For<ProvidersFile>) {
  return json::record<ProvidersFile>("ProvidersFile",
                                     json::defaulted("providers", &ProvidersFile::providers))
      .without_array_form();
}

// One provider as the interface lists it: never the key itself.
struct ProviderListEntry {
  std::string name;
  ProviderApi api = ProviderApi::kAnthropicMessages;
  std::string base_url;
  bool has_key = false;
  std::optional<std::string> key_hint;
  std::vector<ProviderModel> models;
  bool enabled = true;
};

constexpr auto json_schema(json::For<ProviderListEntry>) {
  using T = ProviderListEntry;
  return json::record<T>(
      "ProviderListEntry", json::required("name", &T::name), json::required("api", &T::api),
      json::required("baseUrl", &T::base_url), json::required("hasKey", &T::has_key),
      json::nullable("keyHint", &T::key_hint), json::required("models", &T::models),
      json::required("enabled", &T::enabled));
}

// The argument of `providers_save`.
struct ProviderEdit {
  std::string name;
  ProviderApi api = ProviderApi::kAnthropicMessages;
  std::string base_url;
  std::optional<std::string> api_key;
  std::vector<ProviderModel> models;
  bool enabled = true;
};

constexpr auto json_schema(json::For<ProviderEdit>) {
  using T = ProviderEdit;
  return json::record<T>(
             "ProviderEdit", json::required("name", &T::name), json::required("api", &T::api),
             json::required("baseUrl", &T::base_url), json::optional("apiKey", &T::api_key),
             json::defaulted("models", &T::models), json::defaulted("enabled", &T::enabled))
      .without_array_form();
}

// The edit's texts and lists within the limits of settings/limits.h, each
// refused with its own sentence (read with the argument).
Result<void> check_argument_limits(const ProviderEdit& edit);

inline constexpr std::string_view kProviderNameEmpty = "Choose a name for the provider.";
inline constexpr std::string_view kProviderNameSlash = "Choose a provider name without '/'.";
inline constexpr std::string_view kProviderNameControl =
    "Choose a provider name without control characters.";
inline constexpr std::string_view kProviderUrlScheme =
    "The provider's base URL must start with https:// or http://.";
inline constexpr std::string_view kProviderUrlCredentials =
    "The provider's base URL must not hold a user name or password; give the key in its own "
    "field.";
inline constexpr std::string_view kProviderUrlHost = "The provider's base URL must name a host.";

// Refuses a name that would break "provider/model" references or the list,
// and a base URL that is not http(s) or carries credentials, one sentence
// each. Plain http stays allowed: the user may run a model server on the
// local network.
Result<void> check_provider_edit(const ProviderEdit& edit);

// Refuses an edit that would add a provider past `kProvidersLimit`.
Result<void> check_provider_count(const ProvidersMap& providers, const ProviderEdit& edit);

// `dir` joined with "providers.json".
std::filesystem::path providers_path(const std::filesystem::path& dir);

// Strict. A missing or blank file has no providers; otherwise "could not
// read providers.json" or "could not parse providers.json" with the cause.
Result<ProvidersFile> read_providers_file(const std::filesystem::path& dir);
// Never fails: no data directory is an empty map; a file that cannot be read
// is logged as a warning and is an empty map.
ProvidersMap read_providers();
// "could not write providers.json" with the cause on failure.
Result<void> write_providers(const std::filesystem::path& dir, const ProvidersFile& file);
// The canonical pretty form `write_providers` writes.
std::string providers_text(const ProvidersFile& file);

// "…" and the key's last four characters for a key of at least 8 bytes that
// holds more than four characters; otherwise none, so that the hint never
// spells out a whole key.
std::optional<std::string> key_hint(std::string_view key);
std::vector<ProviderListEntry> provider_list_entries(const ProvidersMap& providers);
// Compact JSON array.
std::string serialize_provider_list(const std::vector<ProviderListEntry>& entries);

// Stores the edit under its trimmed name, replacing that name's record; the
// stored key carries over when the edit has none, an empty key removes it.
void apply_provider_edit(ProvidersMap& providers, const ProviderEdit& edit);

// Held by `change_providers` from its strict read to the end of its write.
std::mutex& providers_write_lock();

using ProvidersChange = std::function<Result<void>(ProvidersMap&)>;

// Resolves the data directory (failing with its error), then, under the
// providers write lock: strict read (an unreadable file is refused with
// `unreadable_file_refusal` and left untouched), `change`, and the write,
// which happens even when nothing changed. A change that fails writes
// nothing and is the answer. Returns the map as written.
Result<ProvidersMap> change_providers(const ProvidersChange& change);
Result<ProvidersMap> change_providers_in(const std::filesystem::path& dir,
                                         const ProvidersChange& change);

}  // namespace quorvel::settings
