// The program's one logger. Lines go to a rotating file ("quorvel.log" in the
// log folder, rotated at 5,242,880 bytes, five rotated files kept) in the form
//   [2026-01-31][12:00:00][qib_lib::session][INFO] [pi] message
// with the time in UTC. Nothing below Info is written anywhere; nothing goes
// to standard output. Before `init_logging` (and in tests that never call it)
// records are dropped. Every function may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kLogFileName = "quorvel";
// The session store's target; the data directory's resolution in base logs
// under it too.
inline constexpr std::string_view kStoreLogTarget = "qib_lib::store";
inline constexpr std::size_t kMaxFileBytes = 5'242'880;
inline constexpr std::size_t kRotatedFiles = 5;

// Opens the rotating log file in `dir` (created 0700 when missing).
Result<void> init_logging(const std::filesystem::path& dir);
// The file the logger writes, empty before `init_logging`.
std::filesystem::path log_file_path();
void flush();
// Closes the file; later records are dropped.
void shutdown();

// The line body after the time stamp: "[target][LEVEL] message".
std::string format_record(std::string_view target, Level level, std::string_view message);

void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::Error, fmt::format(format, std::forward<Args>(args)...));
}
// Below the filter: the arguments are not even formatted.
template <typename... Args>
void debug(std::string_view, fmt::format_string<Args...>, Args&&...) {}

}  // namespace quorvel::log
