/*
 * Turns faults into PanicInfo records and runs them through one process-wide hook. panic,
 * record_fault and the terminate handler all end in record_panic, which copies the hook under
 * g_hook_mutex and calls it unlocked. install_panic_log wraps the hook it finds, so hooks form a
 * chain with the newest first.
 */
#include "base/panic_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/log_targets.h"

namespace quorvel {
namespace {

constexpr std::string_view kNoActiveException = "terminate called without an active exception";

void print_to_stderr(const PanicInfo& info) {
  fmt::print(stderr, "panicked at {}:\n{}\n", info.location,
             info.message.value_or(std::string(kNonStringPayload)));
}

std::mutex g_hook_mutex;
PanicHook g_hook = print_to_stderr;  // guarded by g_hook_mutex
std::terminate_handler g_previous_terminate = nullptr;

std::string_view message_of(const PanicInfo& info) {
  return info.message ? std::string_view(*info.message) : kNonStringPayload;
}

void append_line(const std::filesystem::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // An unopened file costs only this line; the log record and the previous hook still follow.
  if (fd < 0) return;
  // One write in append mode: lines of panics on other threads do not interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

[[noreturn]] void terminate_with_record() {
  // Null when terminate was called with no exception in flight, for example by destroying a
  // joinable std::thread.
  if (auto fault = std::current_exception()) {
    record_fault(fault);
  } else {
    record_panic(PanicInfo{std::string(kUnknownLocation), std::string(kNoActiveException)});
  }
  // abort runs no destructors, so buffered log lines would be lost without this.
  log::flush();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string panic_log_line(std::chrono::system_clock::time_point now, const PanicInfo& info) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The cast truncates toward zero: 12.9 s after the epoch gives 12, 1.5 s before it gives -1 and
  // then 0.
  if (seconds < 0) seconds = 0;
  return fmt::format("{} panic at {}: {}\n", seconds, info.location, message_of(info));
}

void write_panic_log(const std::filesystem::path& log_dir, const PanicInfo& info,
                     const PanicHook& previous, const WallClock& clock) {
  try {
    (void)create_private_dirs(log_dir);
    append_line(log_dir / kPanicLogFileName, panic_log_line(clock(), info));
    log::error(log::kAppLogTarget, "panic at {}: {}", info.location, message_of(info));
  } catch (...) {
    // Out of memory or a failing clock: the record is lost, the previous hook still runs.
  }
  // Outside the try block, so an exception from the previous hook reaches the caller; record_panic
  // swallows it.
  if (previous) previous(info);
}

// Returning a copy lets the hook run without the lock; a hook that itself calls set_panic_hook
// would otherwise deadlock.
PanicHook current_panic_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void install_panic_log(std::filesystem::path log_dir, WallClock clock) {
  std::lock_guard lock(g_hook_mutex);
  // Taking the old hook and storing the new one under one lock loses no hook set in between. A
  // second call nests: the fault is written to the newer folder, then the older.
  g_hook = [log_dir = std::move(log_dir), previous = std::move(g_hook), clock = std::move(clock)](
               const PanicInfo& info) { write_panic_log(log_dir, info, previous, clock); };
}

void record_panic(const PanicInfo& info) {
  try {
    if (auto hook = current_panic_hook()) hook(info);
  } catch (...) {
    // A hook must not turn one fault into two.
  }
}

void panic(std::string message, std::source_location where) {
  record_panic(
      PanicInfo{fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()), message});
  throw Panic(std::move(message));
}

void record_fault(std::exception_ptr fault) {
  if (!fault) return;
  PanicInfo info{std::string(kUnknownLocation), std::nullopt};
  try {
    // Rethrowing is how the type behind the pointer is found. Panic must be caught before
    // std::exception, its base, or it would be recorded twice.
    std::rethrow_exception(fault);
  } catch (const Panic&) {
    return;
  } catch (const std::exception& error) {
    info.message = error.what();
  } catch (...) {
  }
  record_panic(info);
}

void install_terminate_handler() {
  std::terminate_handler previous = std::set_terminate(terminate_with_record);
  // On a second call the previous handler is this one; storing it would make terminate_with_record
  // call itself without end.
  if (previous != terminate_with_record) g_previous_terminate = previous;
}

}  // namespace quorvel
