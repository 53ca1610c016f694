// The decision cache's process-wide status: its state, counters, the open
// handle and the open task that makes one. The ask takes a handle from it
// (or starts an open and goes uncached); a reset moves the epoch on, so a
// reading built before it, and an open still running, change nothing.
//
// Threads: any; one mutex, held only for short copies and updates, never
// across file work. The open task runs on a thread this record owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "settings/intake_settings.h"
#include "workflow/intake/decision_cache.h"

namespace quorvel::workflow::intake {

class DecisionCacheStatus final : public settings::IntakeDecisionCache {
 public:
  explicit DecisionCacheStatus(std::filesystem::path dir,
                               std::shared_ptr<const Clock> clock = SystemClock::instance());
  ~DecisionCacheStatus() override;
  DecisionCacheStatus(const DecisionCacheStatus&) = delete;
  DecisionCacheStatus& operator=(const DecisionCacheStatus&) = delete;

  settings::DecisionCacheSnapshot snapshot() const override;
  // The reset: epoch + 1, no handle, "idle"; an open under way is dropped.
  void stop() override;

  std::uint64_t epoch() const;
  // A handle of today below 64 MiB for a binding of the current epoch, or
  // none; without one, an open is started unless one runs or a retry waits.
  std::shared_ptr<DecisionCacheHandle> usable_handle(std::uint64_t binding_epoch);
  void count_hit();
  void count_miss();
  bool opening() const;

 private:
  void run_open(std::uint64_t epoch);

  const std::filesystem::path dir_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::string state_ = "idle";
  std::optional<std::string> error_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::optional<Clock::MonotonicTime> retry_after_;
  std::shared_ptr<DecisionCacheHandle> handle_;
  bool open_running_ = false;
  std::thread open_thread_;
  std::uint64_t epoch_ = 0;
  std::uint32_t contentions_ = 0;
};

}  // namespace quorvel::workflow::intake
