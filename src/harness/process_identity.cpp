/*
 * Turns the text of /proc/<pid>/stat into a pid with its start time, and builds the liveness,
 * group and kill checks on that pair. The lookups by pid go through `inspect_process`, which keeps
 * two outcomes apart: an empty optional for a process that is gone, and an error for one that
 * could not be read. Callers compare start times for exact equality, so the conversion from clock
 * ticks has to give the same result on each read.
 */
#include "harness/process_identity.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/unique_fd.h"

namespace quorvel::harness {
namespace {

// The whole text has to be a number: "12a", " 12" and empty text all fail. `list_group_pids`
// relies on this to pass over /proc entries such as "self".
template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

std::unexpected<Error> inspect_failure(int error_number) {
  return fail(Error::with_cause(std::string(kInspectFailed), Error::from_errno(error_number)));
}

// Read once and kept. The fallback of 100 keeps the value positive, which `parse_proc_stat`
// demands before it divides by it.
long ticks_per_second() {
  static const long ticks = [] {
    long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? value : 100;
  }();
  return ticks;
}

// Reads a small /proc file whole; the errno of a failed open otherwise.
std::expected<std::string, int> read_small_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A failed open that left errno at zero counts as ENOENT, which `inspect_process` takes for a
  // process that is gone.
  if (!file) return std::unexpected(errno != 0 ? errno : ENOENT);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A descriptor naming the process itself, or an invalid one where the kernel
// has none to give (then signals go by pid).
process::UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return process::UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  return process::UniqueFd();
}

// Returns 0 or the errno itself, so that `kill_if_same_process` can tell ESRCH from a real
// failure. Without a valid descriptor the signal goes to the pid.
int send_kill(const process::UniqueFd& pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  if (pidfd.valid()) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0 ? 0 : errno;
  }
#endif
  (void)pidfd;
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

}  // namespace

std::optional<ProcessIdentity> parse_proc_stat(std::string_view text, long ticks) {
  // "pid (comm) state ppid pgrp ..." where comm may itself hold ") ".
  auto open = text.find(" (");
  // Searching from the end skips any ") " inside the name: in "7 (a) b) S 1 7" the match is at
  // index 7, so the fields start at "S".
  auto close = text.rfind(") ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessIdentity identity;
  if (!parse_number(text.substr(0, open), identity.pid)) return std::nullopt;
  std::vector<std::string_view> fields;  // fields from the state (field 3) on
  std::string_view rest = text.substr(close + 2);
  while (!rest.empty()) {
    auto space = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // state=3, ppid=4, pgrp=5, starttime=22 in proc(5)'s numbering.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  std::uint64_t start_ticks = 0;
  // Field n sits at index n - 3: ppid (4) is fields[1] and starttime (22) is fields[19], hence the
  // minimum of twenty fields.
  if (!parse_number(fields[1], identity.ppid) || !parse_number(fields[2], identity.pgid) ||
      !parse_number(fields[19], start_ticks) || ticks <= 0) {
    return std::nullopt;
  }
  auto per_second = static_cast<std::uint64_t>(ticks);
  identity.started_sec = start_ticks / per_second;
  // With 100 ticks per second, 12345 ticks become 123 s and 45 * 1'000'000 / 100 = 450000 us.
  // Multiplying before dividing keeps the fraction in integer arithmetic.
  identity.started_usec = (start_ticks % per_second) * 1'000'000 / per_second;
  // "X" (dead) is counted with "Z", so neither passes for alive.
  identity.zombie = fields[0] == "Z" || fields[0] == "X";
  return identity;
}

Result<std::optional<ProcessIdentity>> inspect_process(pid_t pid,
                                                       const std::filesystem::path& proc) {
  if (pid <= 0) return std::optional<ProcessIdentity>();
  auto text = read_small_file(proc / std::to_string(pid) / "stat");
  if (!text) {
    // The process ended before the open; any other errno, such as a denied permission, is reported
    // as a failure.
    if (text.error() == ENOENT || text.error() == ESRCH) return std::optional<ProcessIdentity>();
    return inspect_failure(text.error());
  }
  // A process that ended between the open and the read leaves an empty file.
  if (text->empty()) return std::optional<ProcessIdentity>();
  auto identity = parse_proc_stat(*text, ticks_per_second());
  // Text that is present but does not parse is an error, not a missing process, so a caller never
  // mistakes it for an exit.
  if (!identity) return inspect_failure(EINVAL);
  return identity;
}

Result<bool> is_alive_as(pid_t pid, std::uint64_t started_sec, std::uint64_t started_usec) {
  auto identity = QV_TRY(inspect_process(pid));
  return identity && !identity->zombie && identity->same_process(started_sec, started_usec);
}

Result<std::vector<pid_t>> list_group_pids(pid_t pgid, const std::filesystem::path& proc) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc.c_str()), ::closedir);
  if (!dir) {
    return fail(
        Error::with_cause("Could not enumerate shell descendants", Error::from_errno(errno)));
  }
  std::vector<pid_t> members;
  while (dirent* entry = ::readdir(dir.get())) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
    auto identity = inspect_process(pid, proc);
    // One unreadable process fails the whole listing instead of leaving a possible member out. A
    // process that ended since the directory was read comes back empty and is skipped below.
    if (!identity) return fail(identity.error());
    if (*identity && (*identity)->pgid == pgid) members.push_back(pid);
  }
  return members;
}

Result<bool> shell_group_alive(pid_t pgid) {
  for (pid_t pid : QV_TRY(list_group_pids(pgid))) {
    // Read again because the listing includes zombies, and because a member may have exited or
    // changed group since.
    auto identity = QV_TRY(inspect_process(pid));
    if (identity && !identity->zombie && identity->pgid == pgid) return true;
  }
  return false;
}

Result<void> kill_if_same_process(pid_t pid, std::uint64_t started_sec,
                                  std::uint64_t started_usec) {
  // Open the descriptor first: once it is held, the identity read next
  // belongs to the process the signal will reach.
  process::UniqueFd pidfd = open_pidfd(pid);
  // A missing process, a zombie or a different start time all end here as success, with no signal
  // sent.
  if (!QV_TRY(is_alive_as(pid, started_sec, started_usec))) return ok();
  int error = send_kill(pidfd, pid);
  // ESRCH means the process went away after the check, which is the result wanted.
  if (error == 0 || error == ESRCH) return ok();
  return fail_errno(error);
}

}  // namespace quorvel::harness
