// Panics: faults the code does not handle. Each one leaves a line
// "{seconds} panic at {file}:{line}:{column}: {message}" in "panic.log" in the
// log folder (folder 0700, file 0600, only ever appended to), the same fact in
// the log at Error level, and is then handed to the hook installed before.
//
// `panic` records and throws `Panic`; every catch at the edge of a body calls
// `record_fault` for whatever escaped it (the command kit's, the shell's for
// its tasks and plugins, the runtime's for pool tasks and timers); the
// terminate handler covers faults on every other thread. The application
// installs the file hook at start; until then a panic is printed on
// standard error.
//
// Threads: every function may be called from any thread; the hook runs on the
// faulting thread and takes no lock of its own while it writes.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kPanicLogFileName = "panic.log";
inline constexpr std::string_view kNonStringPayload = "panic with a non-string payload";
inline constexpr std::string_view kUnknownLocation = "unknown:0:0";

struct PanicInfo {
  std::string location;                // "file:line:column"
  std::optional<std::string> message;  // none when the payload was not text
};

using PanicHook = std::function<void(const PanicInfo&)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The line written for `info` at `now`, "\n" included; a time before 1970
// writes 0.
std::string panic_log_line(std::chrono::system_clock::time_point now, const PanicInfo& info);

// The hook body: appends the line to `log_dir`/panic.log (creating the folder),
// logs "panic at {}: {}" and calls `previous`. Never fails outward: a record
// that cannot be written is lost and `previous` still runs.
void write_panic_log(const std::filesystem::path& log_dir, const PanicInfo& info,
                     const PanicHook& previous, const WallClock& clock);

// The process's hook. The first one prints the panic on standard error.
PanicHook current_panic_hook();
void set_panic_hook(PanicHook hook);

// Installs `write_panic_log` for `log_dir` in front of the current hook.
void install_panic_log(
    std::filesystem::path log_dir,
    WallClock clock = [] { return std::chrono::system_clock::now(); });

// Runs the current hook; any fault inside the hook is swallowed.
void record_panic(const PanicInfo& info);

// The exception a panic throws after it has been recorded.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Records a panic at the caller's location and throws `Panic`.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// For a fault caught at the edge of a command body or a task: a `Panic` was
// recorded when thrown; any other exception is recorded now, at
// "unknown:0:0", with its `what()` as the message (a non-exception payload
// has none).
void record_fault(std::exception_ptr fault);

// A std::terminate handler that records the active exception (or that there
// was none), flushes the log and then runs the handler it replaced.
void install_terminate_handler();

}  // namespace quorvel
