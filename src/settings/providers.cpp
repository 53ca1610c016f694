/*
 * Reads, checks and rewrites the user's provider records. A change holds one lock while it reads
 * the file strictly, lets the caller's function edit the map in memory and writes the whole file
 * back; plain readers do not take that lock and get an empty map on failure. Applying an edit
 * validates nothing, so the limit and edit checks have to run before it. For the interface,
 * records become list entries that carry a hint in place of the key.
 */
#include "settings/providers.h"

#include <algorithm>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/file_memo.h"
#include "base/json_codec.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "settings/limits.h"
#include "settings/state_file.h"

namespace quorvel::settings {
namespace {

constexpr std::size_t kHintMinimumBytes = 8;
constexpr std::size_t kHintCharacters = 4;
constexpr std::string_view kEllipsis = "\u2026";

// White space goes first, then the slashes, so " host/v1// " becomes "host/v1". Text made only of
// slashes ends up empty.
std::string trimmed_base_url(std::string_view url) {
  std::string_view cut = text::trim(url);
  while (!cut.empty() && cut.back() == '/') cut.remove_suffix(1);
  return std::string(cut);
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where `char` is signed, the bytes of non-ASCII UTF-8 are negative and would count as below
    // 0x20 without this cast.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Only `text` is lowered, so `prefix` must be given in lower case. Letters outside ASCII are
// compared as they are.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

Result<void> check_base_url(std::string_view url) {
  std::string_view rest;
  if (starts_with_ignoring_case(url, "https://"))
    rest = url.substr(8);
  else if (starts_with_ignoring_case(url, "http://"))
    rest = url.substr(7);
  else
    return fail(std::string(kProviderUrlScheme));
  if (has_control_character(url)) return fail(std::string(kProviderUrlScheme));
  // The authority ends at the first '/', '?' or '#', or with the text when there is none. An '@'
  // further on is therefore allowed: "host/a@b" passes, "me:pw@host" is refused.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return fail(std::string(kProviderUrlCredentials));
  // A leading ':' means a port without a host, as in ":8080".
  if (authority.empty() || authority.front() == ':') return fail(std::string(kProviderUrlHost));
  return ok();
}

}  // namespace

Result<void> check_provider_edit(const ProviderEdit& edit) {
  std::string_view name = text::trim(edit.name);
  if (name.empty()) return fail(std::string(kProviderNameEmpty));
  if (name.find('/') != std::string_view::npos) return fail(std::string(kProviderNameSlash));
  if (has_control_character(name)) return fail(std::string(kProviderNameControl));
  // Checks the same trimmed form that `apply_provider_edit` stores.
  return check_base_url(trimmed_base_url(edit.base_url));
}

// Sizes are measured on the texts as received, before trimming, so surrounding white space counts
// towards the limits.
Result<void> check_argument_limits(const ProviderEdit& edit) {
  QV_TRY_VOID(command::arg::check_limit(edit.name, kProviderNameLimit));
  QV_TRY_VOID(command::arg::check_limit(edit.base_url, kBaseUrlLimit));
  if (edit.api_key) QV_TRY_VOID(command::arg::check_limit(*edit.api_key, kApiKeyLimit));
  // Checked ahead of the loop, so an overlong list is refused before its models are looked at.
  QV_TRY_VOID(command::arg::check_limit(edit.models.size(), kProviderModelsLimit));
  for (const ProviderModel& model : edit.models) {
    QV_TRY_VOID(command::arg::check_limit(model.id, kModelIdLimit));
    if (model.name) QV_TRY_VOID(command::arg::check_limit(*model.name, kModelNameLimit));
    QV_TRY_VOID(command::arg::check_limit(model.efforts.size(), kModelEffortsLimit));
  }
  return ok();
}

Result<void> check_provider_count(const ProvidersMap& providers, const ProviderEdit& edit) {
  // Replacing a record does not make the map grow, so it is allowed even at the limit. The name is
  // trimmed as it will be stored; otherwise " a" would count as new beside "a".
  if (providers.contains(std::string(text::trim(edit.name)))) return ok();
  return command::arg::check_limit(providers.size() + 1, kProvidersLimit);
}

std::filesystem::path providers_path(const std::filesystem::path& dir) {
  return dir / kProvidersFileName;
}

namespace {

Result<ProvidersFile> read_providers_file_afresh(const std::filesystem::path& dir) {
  auto text = read_state_file(providers_path(dir));
  if (!text) return fail(Error::with_cause("could not read providers.json", text.error()));
  if (!*text || is_blank(**text)) return ProvidersFile{};
  json::QuietInput quiet;
  auto file = json::read<ProvidersFile>(**text);
  if (!file) return fail(Error::with_cause("could not parse providers.json", file.error()));
  return file;
}

}  // namespace

Result<ProvidersFile> read_providers_file(const std::filesystem::path& dir) {
  // Every send reads the providers; never destroyed, as late readers may still come.
  static auto* const memo = new FileMemo<ProvidersFile>();
  return memo->get(providers_path(dir), [&] { return read_providers_file_afresh(dir); });
}

ProvidersMap read_providers() {
  auto dir = app_data_dir();
  if (!dir) return {};
  auto file = read_providers_file(*dir);
  if (!file) {
    log::warn(kProvidersLogTarget, "[providers] could not read providers.json: {}",
              file.error().chain());
    return {};
  }
  // A member of a local is not moved by itself on return; without the move the whole map would be
  // copied.
  return std::move(file->providers);
}

std::string providers_text(const ProvidersFile& file) {
  return json::write(file, json::Style::kPretty);
}

Result<void> write_providers(const std::filesystem::path& dir, const ProvidersFile& file) {
  const std::string text = providers_text(file);
  // Measured on the exact text to be written, and before the write, so a refusal for size leaves
  // the old file in place.
  QV_TRY_VOID(check_state_file_size(providers_path(dir), text.size()));
  auto written = write_file_atomic(providers_path(dir), text);
  if (!written) return fail(Error::with_cause("could not write providers.json", written.error()));
  return ok();
}

std::optional<std::string> key_hint(std::string_view key) {
  if (key.size() < kHintMinimumBytes) return std::nullopt;
  // The file reader has checked the key is UTF-8; repair anything else
  // rather than cut inside a character.
  const std::string valid = text::to_valid_utf8(key);
  const std::size_t characters = text::count_chars(valid);
  // The byte test above is not enough: two four-byte characters make 8 bytes, and the hint would
  // show both of them.
  if (characters <= kHintCharacters) return std::nullopt;
  // The length in bytes of all but the last four characters, since a character may take several
  // bytes. For "abcdefgh" it is 4, which gives "…efgh".
  const std::size_t head = text::take_chars(valid, characters - kHintCharacters).size();
  return std::string(kEllipsis) + valid.substr(head);
}

std::vector<ProviderListEntry> provider_list_entries(const ProvidersMap& providers) {
  std::vector<ProviderListEntry> entries;
  entries.reserve(providers.size());
  for (const auto& [name, provider] : providers) {
    // An empty stored key counts as no key. A key of 5 bytes is reported as set but has no hint.
    const bool has_key = provider.api_key && !provider.api_key->empty();
    entries.push_back({name, provider.api, provider.base_url, has_key,
                       provider.api_key ? key_hint(*provider.api_key) : std::nullopt,
                       provider.models, provider.enabled});
  }
  return entries;
}

std::string serialize_provider_list(const std::vector<ProviderListEntry>& entries) {
  return json::write(entries);
}

void apply_provider_edit(ProvidersMap& providers, const ProviderEdit& edit) {
  std::string name(text::trim(edit.name));
  std::optional<std::string> key;
  if (!edit.api_key) {
    // The old key has to be fetched before the record is replaced below. A name with no record yet
    // simply ends up without a key.
    if (auto old = providers.find(name); old != providers.end()) key = old->second.api_key;
  } else if (!edit.api_key->empty()) {
    key = edit.api_key;
  }
  providers.insert_or_assign(std::move(name), Provider{edit.api, trimmed_base_url(edit.base_url),
                                                       std::move(key), edit.models, edit.enabled});
}

// One mutex for the whole process, whatever directory is being changed.
std::mutex& providers_write_lock() {
  static std::mutex lock;
  return lock;
}

Result<ProvidersMap> change_providers(const ProvidersChange& change) {
  auto dir = QV_TRY(app_data_dir());
  return change_providers_in(dir, change);
}

Result<ProvidersMap> change_providers_in(const std::filesystem::path& dir,
                                         const ProvidersChange& change) {
  // The mutex is not recursive and stays held while `change` runs, so `change` must not call back
  // into the functions that take it.
  std::lock_guard hold(providers_write_lock());
  auto file = read_providers_file(dir);
  // The lenient `read_providers` must not be used here: its empty map would be written back and
  // wipe every record in a file that merely failed to read.
  if (!file) return fail(unreadable_file_refusal(providers_path(dir), file.error()));
  // `change` edits the copy in memory and has to do its own checks; apart from the file size,
  // nothing below tests the map before it is written.
  QV_TRY_VOID(change(file->providers));
  QV_TRY_VOID(write_providers(dir, *file));
  return std::move(file->providers);
}

}  // namespace quorvel::settings
