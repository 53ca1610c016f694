// The sandbox sweep: once a minute it walks every sandboxed session and keeps
// its sandbox in step with the retention settings. It finishes a retirement
// left unfinished, leaves a sandbox in use alone (agent working, window
// showing it, sandboxed workflow run going on) and records that use, closes
// this machine's link to a running sandbox idle for `idleStopMinutes` (the
// service then stops the task), records a stop, and moves a sandbox stopped
// longer than its retention days to the Trash, keeping the conversation.
// Tasks the service answers "No such task" for are remembered and not asked
// about again in this process.
//
// Threads: a round blocks (a worker thread) and sweeps at most four sessions
// at once, each only while it holds that session's lock, taken without
// waiting: a session that is busy is skipped for the round. The two sets
// hold their own mutex for one operation. Rounds never overlap: the caller
// starts the next one 60 seconds after the last ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/poisonable.h"
#include "base/result.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/retire/retire.h"
#include "sandbox/store/lifecycle_record.h"

namespace quorvel::session {
class SessionManager;
}
namespace quorvel::settings {
struct SandboxSettings;
}

namespace quorvel::sandbox {

inline constexpr std::chrono::seconds kSandboxSweepPause{60};
inline constexpr std::size_t kSweepSessionsAtOnce = 4;
inline constexpr std::string_view kNoSuchTask = "No such task";
// How long "No such task" must hold under one key before it is believed.
inline constexpr std::uint64_t kUnknownConfirmMs = 600'000;

// The three limits a round keeps. 0 turns the idle limit off; 0 stopped
// days is no limit; 0 finished days means the stopped limit applies.
struct SweepLimits {
  std::uint32_t idle_stop_minutes = 0;
  std::uint32_t stopped_retention_days = 0;
  std::uint32_t finished_retention_days = 0;
};
SweepLimits sweep_limits(const settings::SandboxSettings& settings);

// The days a stopped sandbox is kept; 0 keeps it.
std::uint32_t retention_days(bool finished, const SweepLimits& limits);

// The change of "unknown_to" for an answer "No such task" under `key`.
void note_unknown_key(Record& record, std::string_view key, std::uint64_t now);

// Sessions whose retirement the sweep finished in this process.
class SweepRetiredSessions {
 public:
  void mark(std::string_view session_id);
  bool contains(std::string_view session_id);

 private:
  Poisonable<std::set<std::string, std::less<>>> sessions_;
};
SweepRetiredSessions& sweep_retired_sessions();

// True when the error or one of its causes is exactly "No such task"; the
// session is then remembered (logged the first time).
bool mark_unknown_cloud_task(std::string_view session_id, const Error& error);
// Records "No such task" in the lifecycle record under the task's key; a
// failure is only logged.
void record_unknown_task(std::string_view session_id, SandboxCloudServices& cloud,
                         const Clock& clock);

// Whether the last turn marker of the session's own agent in its log is
// "turn_started"; a log that cannot be read has none open.
bool session_turn_open(std::string_view session_id);

struct SweepServices {
  std::shared_ptr<session::SessionManager> manager;
  RetireServices retire;
  // Whether the session has a sandboxed workflow run under way (the workflow
  // store answers it); a failed answer counts as one, no function as none.
  std::function<Result<bool>(std::string_view session_id)> live_sandbox_run;
  // "sandbox_lifecycle" to the interface.
  std::function<void(std::string_view session_id, SandboxPhase phase, std::string_view message)>
      emit_lifecycle;
};

// One sandbox's step, with the session's lock held.
Result<void> sweep_sandbox(const SweepServices& services, std::string_view session_id,
                           const SweepLimits& limits);

// One round over the sandboxed sessions of the index; sessions not begun
// when `stop` is requested are left for a later launch.
void run_sandbox_sweep_round(const SweepServices& services, const SweepLimits& limits,
                             std::stop_token stop = {});

}  // namespace quorvel::sandbox
