// What the page keeps in its local storage under "quorvel." keys (the
// appearance, the open session, pane sizes, ...), kept by the bridge too.
// Each start of `quorvel --browser` listens on a new port, so the page is a
// new origin with an empty local storage; the bridge hands these values to
// the page script, which puts them back before the interface reads them.
// The window's web view keeps its own storage, so it needs none of this.
//
// Kept in ".page-storage.json" in the configuration folder as one object of
// texts. A file that does not read as one keeps nothing.
//
// Threads: any. `set` only changes the values in memory; `save` writes the
// file (blocking: call it from a worker); concurrent saves write one after
// the other, the last with the newest values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::shell {

inline constexpr std::string_view kKeptValuesFileName = ".page-storage.json";
inline constexpr std::string_view kKeptKeyPrefix = "quorvel.";
inline constexpr std::size_t kMaxKeptKeyBytes = 128;
inline constexpr std::size_t kMaxKeptValueBytes = 256 * 1024;
inline constexpr std::size_t kMaxKeptValues = 128;

class KeptValues {
 public:
  // Reads the file in `config_dir`.
  explicit KeptValues(std::filesystem::path config_dir);

  // The values as the text of one JSON object.
  std::string json() const;
  // Sets `key` to `value`, or removes it without one. Refuses a key outside
  // "quorvel." followed by letters, digits, ".", "_" and "-", a value over
  // 256 KiB, and a new key past 128 of them.
  Result<void> set(std::string_view key, const std::optional<std::string>& value);
  Result<void> save() const;

 private:
  std::filesystem::path file_;
  mutable std::mutex values_mutex_;
  std::map<std::string, std::string> values_;  // guarded by values_mutex_
  mutable std::mutex save_mutex_;              // taken before values_mutex_
};

}  // namespace quorvel::shell
