/*
 * Keeps a bounded map of texts in memory and mirrors it to one JSON file. The constructor fills
 * the map from disk, `set` edits it, and `save` writes out what `json` returns. Loading applies
 * the same key rule and limits as `set`, skipping unfit entries one by one. A change lasts past
 * this object only if `save` runs after it.
 */
#include "platform/shell/bridge/kept_values.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "base/state_file_read.h"

namespace quorvel::shell {
namespace {

// The prefix alone is no key: "quorvel." is refused, "quorvel.a" passes.
bool is_kept_key(std::string_view key) {
  if (!key.starts_with(kKeptKeyPrefix) || key.size() == kKeptKeyPrefix.size() ||
      key.size() > kMaxKeptKeyBytes)
    return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

KeptValues::KeptValues(std::filesystem::path config_dir)
    : file_(std::move(config_dir) / kKeptValuesFileName) {
  auto text = read_state_file_bytes(file_);
  if (!text || !*text || !json::parse_document(**text)) return;
  // With exceptions off, a failed parse yields a discarded value, which the object check below
  // turns away.
  auto root = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return;
  for (const auto& [key, value] : root.items()) {
    // Only accepted entries count towards the limit.
    if (values_.size() >= kMaxKeptValues) break;
    if (is_kept_key(key) && value.is_string() &&
        value.get_ref<const std::string&>().size() <= kMaxKeptValueBytes)
      values_[key] = value.get<std::string>();
  }
}

std::string KeptValues::json() const {
  std::lock_guard lock(values_mutex_);
  // By default `dump` throws on invalid UTF-8; `replace` writes U+FFFD instead.
  return nlohmann::json(values_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> KeptValues::set(std::string_view key, const std::optional<std::string>& value) {
  if (!is_kept_key(key)) return fail("The page keeps values only under quorvel. keys.");
  if (value && value->size() > kMaxKeptValueBytes)
    return fail("The page's value is too large to keep.");
  std::lock_guard lock(values_mutex_);
  const std::string name(key);
  // Removing an absent key succeeds too.
  if (!value) {
    values_.erase(name);
    return ok();
  }
  // At 128 values an existing key can still be overwritten.
  if (!values_.contains(name) && values_.size() >= kMaxKeptValues)
    return fail("The page keeps too many values already.");
  values_[name] = *value;
  return ok();
}

Result<void> KeptValues::save() const {
  // Held from snapshot to write, so an older snapshot cannot land over a newer one; `json`
  // releases `values_mutex_` before the write, so `set` does not wait for the disk.
  std::lock_guard saving(save_mutex_);
  QV_TRY_VOID(create_private_dirs(file_.parent_path()));
  return write_file_atomic(file_, json());
}

}  // namespace quorvel::shell
