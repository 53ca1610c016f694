// The decision cache: calibrated answers kept for the rest of the UTC day,
// each sealed with an HMAC-SHA256 proof under a per-install secret, appended
// to a ledger file of JSON lines and held in memory. One process owns the
// folder at a time (an advisory lock on "owner.lock"). The ledger is a
// cache: on a new day, or past 64 MiB, its folder is deleted and started
// afresh.
//
// Threads: a handle is shared by every reading that uses it; its ledger and
// its entries have separate locks, never held together. The status record
// has one process-wide lock held only for short copies and updates.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/hash.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

// Names this cache and its format; changing it makes every key unreachable.
inline constexpr std::string_view kCacheDomain = "quorvel.decision-cache.v1";
static_assert(kCacheDomain.size() == 25);
inline constexpr std::chrono::milliseconds kDecisionCacheLockWait{1000};
inline constexpr std::uint64_t kLedgerLimit = std::uint64_t{1} << 26;  // 64 MiB
inline constexpr std::string_view kContended = "another quorvel process owns the decision cache";
inline constexpr std::string_view kInvalidSecret = "invalid decision-cache secret";
inline constexpr std::string_view kCouldNotLock = "could not lock the decision cache";

// The per-install secret in `path`, created (72 bytes, mode 0600) when there
// is none: written whole to a hidden sibling, synchronised, then published
// with link(), so a crash never leaves part of a secret and two creators
// racing end up with the same one. One shorter than 32 bytes is refused and
// left as it is.
Result<std::string> load_decision_cache_secret(const std::filesystem::path& path);

// Milliseconds since 1970 divided by a day; 0 before 1970.
std::uint64_t utc_day(std::chrono::system_clock::time_point now);

// HMAC-SHA256 over the compact text with every object's members sorted.
hash::Digest cache_mac(std::string_view secret, const Json& value);
Json seal_entry(std::string_view secret, std::string_view key, const Json& body);
// The body when the proof is 32 integers 0..255 equal to the expected MAC.
std::optional<Json> open_entry(std::string_view secret, std::string_view key, const Json& entry);

class DecisionCacheHandle {
 public:
  // Steps of the open: lock, secret, day check, ledger read. `lock_wait`
  // bounds the retries while another process holds the lock, on `clock`;
  // then the busy error `kContended`.
  static Result<std::shared_ptr<DecisionCacheHandle>> open(
      const std::filesystem::path& dir, std::uint64_t day,
      std::chrono::milliseconds lock_wait = kDecisionCacheLockWait,
      const Clock& clock = *SystemClock::instance());

  std::uint64_t day() const { return day_; }
  const std::string& secret() const { return secret_; }
  std::uint64_t ledger_bytes() const;
  std::optional<Json> find(const std::string& key) const;
  // Writes the ledger line, and only when that succeeded, keeps the entry.
  Result<void> append(const std::string& key, const Json& entry);
  std::optional<std::string> model_pin() const;
  void set_model_pin(std::string model);

  // The per-key lock of the ask: one holder per key at a time; the table
  // keeps weak references and drops dead ones on each take.
  std::shared_ptr<std::mutex> key_lock(const std::string& key);

 private:
  DecisionCacheHandle() = default;

  std::uint64_t day_ = 0;
  std::string secret_;
  UniqueFd owner_lock_;
  mutable std::mutex ledger_mutex_;
  std::ofstream ledger_;
  std::uint64_t ledger_bytes_ = 0;
  mutable std::mutex entries_mutex_;
  std::map<std::string, Json> entries_;
  mutable std::mutex pin_mutex_;
  std::optional<std::string> model_pin_;
  std::mutex key_locks_mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> key_locks_;
};

}  // namespace quorvel::workflow::intake
