// Who a process is, read from /proc: its pid with the start time the kernel
// records for it, so that a pid reused by an unrelated process is never taken
// for the one we started. Signals sent from here always check that identity
// first; where the kernel offers process file descriptors the check and the
// signal go through one, so the pid cannot be recycled between the two.
//
// Threads: every function may be called from any thread; they read /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::harness {

inline constexpr std::string_view kInspectFailed = "Could not inspect a shell process";

struct ProcessIdentity {
  pid_t pid = 0;
  // Start time since boot, split as seconds and microseconds.
  std::uint64_t started_sec = 0;
  std::uint64_t started_usec = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  // Exited but not yet reaped when it was read.
  bool zombie = false;

  bool same_process(std::uint64_t sec, std::uint64_t usec) const {
    return started_sec == sec && started_usec == usec;
  }
  bool operator==(const ProcessIdentity&) const = default;
};

// Reads the content of a /proc/<pid>/stat file; nullopt when it is not one.
// `ticks_per_second` converts the start time.
std::optional<ProcessIdentity> parse_proc_stat(std::string_view text, long ticks_per_second);

// The process as it is now; nullopt when there is no such process. Any other
// failure is "Could not inspect a shell process" over the system error.
Result<std::optional<ProcessIdentity>> inspect_process(pid_t pid,
                                                       const std::filesystem::path& proc = "/proc");

// A process that is alive (not a zombie) with this start time.
Result<bool> is_alive_as(pid_t pid, std::uint64_t started_sec, std::uint64_t started_usec);

// Pids of 2 and above whose process group is `pgid`, zombies included.
Result<std::vector<pid_t>> list_group_pids(pid_t pgid, const std::filesystem::path& proc = "/proc");

// Whether any member of the group is alive and still in it.
Result<bool> shell_group_alive(pid_t pgid);

// SIGKILL to `pid` when it is alive with that start time; a vanished process
// is success. A failed signal other than "no such process" is the system error.
Result<void> kill_if_same_process(pid_t pid, std::uint64_t started_sec, std::uint64_t started_usec);

}  // namespace quorvel::harness
