// The provider sign-in list: every model provider `pi` knows, with the ways
// of signing in it offers, whether a credential is stored for it and how
// many models pi lists for it. It comes from a sign-in run ("list"), is kept
// in memory for the process and in "provider-auth.json" of the data
// directory (compact, every key, written through the atomic writer), and
// feeds the provider labels that messages elsewhere use. The providers pi
// signs in through another provider's account ("google-antigravity",
// "openai-codex") are dropped as soon as a list is read.
//
// Threads: any. The in-memory copy has its own lock, held only to copy or
// replace it; file work and pi runs happen outside it (call from a worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::login {

inline constexpr std::string_view kProviderAuthFile = "provider-auth.json";

struct OAuthMethod {
  std::string name;
  std::optional<std::string> login_label;
  bool subscription = false;
  bool operator==(const OAuthMethod&) const = default;
};

constexpr auto json_schema(json::For<OAuthMethod>) {
  using T = OAuthMethod;
  return json::record<T>("OAuthMethod", json::required("name", &T::name),
                         json::optional("loginLabel", &T::login_label),
                         json::required("subscription", &T::subscription));
}

struct ProviderAuthView {
  std::string id;
  std::string name;
  bool api_key = false;
  std::optional<OAuthMethod> oauth;
  bool configured = false;
  std::optional<std::string> credential;  // "oauth", "api_key", ...
  std::uint32_t models = 0;
  bool expired = false;  // set from the expired sign-ins, never by pi
  bool operator==(const ProviderAuthView&) const = default;
};

constexpr auto json_schema(json::For<ProviderAuthView>) {
  using T = ProviderAuthView;
  return json::record<T>(
      "ProviderAuthView", json::required("id", &T::id), json::required("name", &T::name),
      json::required("apiKey", &T::api_key), json::optional("oauth", &T::oauth),
      json::required("configured", &T::configured), json::optional("credential", &T::credential),
      json::required("models", &T::models), json::defaulted("expired", &T::expired));
}

using ProviderAuthList = std::vector<ProviderAuthView>;

// The list as "provider-auth.json" holds it: compact, every key.
std::string provider_auth_text(const ProviderAuthList& list);
// Strict reading of such a text; the excluded providers are dropped.
Result<ProviderAuthList> read_provider_auth_text(std::string_view text);

// Asks pi ("list its providers"); stores nothing. Fails with the runner's
// error, "pi's provider list carried no providers", or "pi's provider list
// was not the shape expected" over the reading error.
Result<ProviderAuthList> list_provider_auth();

Result<std::filesystem::path> provider_auth_path();

// The copy in memory, else the file (once read, memory serves it for the
// rest of the process); nothing when neither holds a readable list.
std::optional<ProviderAuthList> load_provider_auth();
// Makes `list` the current one in memory and on disk, records its labels,
// clears the stale mark and restarts the refresh interval. A failed write
// is logged; memory still holds the list.
void store_provider_auth(const ProviderAuthList& list);

// Each listed provider's name (when not blank) as its label.
void record_provider_labels(const ProviderAuthList& list);

// The cache over the list. After a sign-in or sign-out the list is stale:
// the next `cached_provider_auth` asks pi instead of the store. A stored
// list older than 90 seconds is served at once and refreshed in the
// background (one refresh at a time), which announces a changed list.
void mark_provider_auth_stale();
// The clock the 90 seconds are read from: the real one until set. Setting
// it forgets when the list was last refreshed.
void set_provider_auth_clock(std::shared_ptr<const Clock> clock);

// How a background refresh runs: `spawn` puts it on the runtime, `changed`
// tells the interface ("provider_auth_changed"); either may be empty (no
// spawn: the refresh runs on a thread of its own; no `changed`: it is
// silent).
struct RefreshHooks {
  std::function<void(std::function<void()>)> spawn;
  std::function<void()> changed;
};

// The list with the expired marks applied: the stored one (starting a
// refresh when due), else, when stale or missing, pi's. Fails with
// `list_provider_auth`'s error.
Result<ProviderAuthList> cached_provider_auth(const RefreshHooks& hooks);
// Starts `refresh_provider_auth` in the background unless one is running.
void start_provider_auth_refresh(const RefreshHooks& hooks);
// Re-reads pi's list and stores it; `changed` when it differs byte for byte
// from the one before. A failure is logged and nothing is stored.
void refresh_provider_auth(const RefreshHooks& hooks);

// Sets each record's "expired": an "oauth" credential of a marked provider.
ProviderAuthList apply_expired_sign_ins(ProviderAuthList list);

// The display name of a provider, after the stored list filled the labels.
std::string refreshed_provider_label(std::string_view provider);

// Forgets the copy in memory and the cache's marks, and goes back to the
// real clock (tests that run several cases in one process).
void reset_provider_auth_for_tests();

}  // namespace quorvel::login
