/*
 * Sends records to one rotating spdlog file through a logger shared by the whole process.
 * init_logging builds the logger completely before publishing it under g_mutex, and shutdown takes
 * it away again. write and flush copy the pointer under that mutex and use it after unlocking, so
 * threads logging at once are kept apart by the sink's own lock.
 */
#include "base/log.h"

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/atomic_file.h"

namespace quorvel::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_mutex
std::filesystem::path g_path;              // guarded by g_mutex

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// The copy keeps the logger alive for its user even when shutdown or a second init_logging drops
// the global one meanwhile.
std::shared_ptr<spdlog::logger> current() {
  std::lock_guard lock(g_mutex);
  return g_logger;
}

}  // namespace

Result<void> init_logging(const std::filesystem::path& dir) {
  QV_TRY_VOID(create_private_dirs(dir));
  auto path = dir / (std::string(kLogFileName) + ".log");
  std::shared_ptr<spdlog::logger> logger;
  try {
    // The log can hold user content: every file of it is created 0600,
    // whatever the umask, and one found with a wider mode is narrowed.
    spdlog::file_event_handlers private_files;
    // spdlog opens with fopen, which takes no mode, so the file has to exist with 0600 before
    // that.
    private_files.before_open = [](const spdlog::filename_t& name) {
      const int fd =
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) ::close(fd);
    };
    // The mode given to open counts only at creation; this covers a file that was already there.
    private_files.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      if (file) ::fchmod(::fileno(file), 0600);
    };
    // The false keeps a restart appending instead of rotating. Five rotated files plus the current
    // one take about 6 * 5,242,880 = 31,457,280 bytes.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path.string(), kMaxFileBytes, kRotatedFiles, false, private_files);
    logger = std::make_shared<spdlog::logger>("quorvel", std::move(sink));
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S]%v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::info);
    // Info records may stay buffered until a later Warn or Error, a flush or a shutdown.
    logger->flush_on(spdlog::level::warn);
  } catch (const spdlog::spdlog_ex& e) {
    return fail(Error::with_cause("could not open the log file", Error::message(e.what())));
  }
  // Reached only once the new file is open, so a failed call leaves the former logger and path in
  // use.
  std::lock_guard lock(g_mutex);
  if (g_logger) g_logger->flush();
  g_logger = std::move(logger);
  g_path = std::move(path);
  return ok();
}

std::filesystem::path log_file_path() {
  std::lock_guard lock(g_mutex);
  return g_path;
}

void flush() {
  if (auto logger = current()) logger->flush();
}

void shutdown() {
  std::lock_guard lock(g_mutex);
  if (g_logger) g_logger->flush();
  g_logger.reset();
  g_path.clear();
}

std::string format_record(std::string_view target, Level level, std::string_view message) {
  return fmt::format("[{}][{}] {}", target, level_name(level), message);
}

void write(std::string_view target, Level level, std::string_view message) {
  // Relies on the order in which Level declares its values.
  if (level < Level::Info) return;
  auto logger = current();
  if (!logger) return;
  const auto spd_level = level == Level::Error  ? spdlog::level::err
                         : level == Level::Warn ? spdlog::level::warn
                                                : spdlog::level::info;
  // spdlog's own formatting is bypassed: the body may hold braces.
  logger->log(spd_level, spdlog::string_view_t(format_record(target, level, message)));
}

}  // namespace quorvel::log
