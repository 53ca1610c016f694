/*
 * Finds, prepares and remembers the application's data folder. Candidates come from the
 * environment or the user's home; resolve() then moves, creates and canonicalises on disk, and
 * app_data_dir() publishes the result through an atomic pointer. Once that is set, both path
 * getters return it without locking or looking at the environment again.
 */
#include "base/app_data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::mutex g_resolve_mutex;                      // serialises first resolutions
std::atomic<const fs::path*> g_cached{nullptr};  // set once, never freed

// A variable set to nothing still counts as an override: it yields an empty string, not nullopt.
std::optional<std::string> override_value() {
  const char* value = std::getenv(std::string(kAppHomeVariable).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An existence test that reports failures instead of answering "no".
Result<bool> path_exists(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  // Only ENOENT means absent. A denied search permission, for example, stops the resolution before
  // anything is renamed.
  if (errno == ENOENT) return false;
  return fail_errno(errno);
}

// Runs with g_resolve_mutex held, so it must not call app_data_dir(), which would lock it again.
Result<fs::path> resolve() {
  const fs::path target = app_data_path();
  const AppHomeDirs candidates = app_home_dirs(override_value(), user_home_dir());
  if (candidates.legacy) {
    // The move has to precede creation: once the target exists, the legacy folder is left where it
    // is.
    if (!QV_TRY(path_exists(target)) && QV_TRY(path_exists(*candidates.legacy))) {
      if (::rename(candidates.legacy->c_str(), target.c_str()) != 0) return fail_errno(errno);
    }
  }
  if (auto created = target.empty() ? Result<void>() : create_private_dirs(target); !created) {
    // The system's own error: the folder is this one, named by its caller.
    const Error* cause = created.error().cause();
    return fail(cause != nullptr ? *cause : created.error());
  }
  std::error_code error;
  fs::path canonical = target.empty() ? fs::path() : fs::canonical(target, error);
  // An empty target skips creation and canonical(), and is reported here as ENOENT.
  if (target.empty()) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) {
    return fail(
        Error::with_cause(std::string(kUnresolvedAppDataDir), Error::from_errno(error.value())));
  }
  // A folder that already existed may have a wider mode. Failing to narrow it is logged and does
  // not fail the resolution.
  if (::chmod(canonical.c_str(), 0700) != 0) {
    log::error(log::kStoreLogTarget, "[app dir permissions err] {}",
               Error::from_errno(errno).text());
  }
  return canonical;
}

}  // namespace

AppHomeDirs app_home_dirs(const std::optional<std::string>& override_value,
                          const std::optional<fs::path>& home) {
  // With an override there is no legacy candidate, so nothing is ever moved into a folder the user
  // named.
  if (override_value) return AppHomeDirs{fs::path(*override_value), std::nullopt};
  const fs::path base = home.value_or(fs::path());
  return AppHomeDirs{base / kAppHomeFolderName, base / kLegacyAppHomeFolderName};
}

std::optional<fs::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 even when no entry matches, so found must be checked too.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path app_data_path() {
  if (const fs::path* cached = g_cached.load(std::memory_order_acquire)) return *cached;
  return app_home_dirs(override_value(), user_home_dir()).primary;
}

Result<fs::path> app_data_dir() {
  if (const fs::path* cached = g_cached.load(std::memory_order_acquire)) return *cached;
  // One resolution at a time: a second first caller waits and then finds the
  // cache set, instead of racing the legacy rename.
  std::lock_guard lock(g_resolve_mutex);
  if (const fs::path* cached = g_cached.load(std::memory_order_acquire)) return *cached;
  fs::path canonical = QV_TRY(resolve());
  // Reached only on success. The release store pairs with the acquire loads, so a reader that sees
  // the pointer sees a complete path.
  g_cached.store(new fs::path(std::move(canonical)), std::memory_order_release);
  return *g_cached.load(std::memory_order_acquire);
}

}  // namespace quorvel
