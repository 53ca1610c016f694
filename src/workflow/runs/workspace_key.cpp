/*
 * Builds a key from a session and a directory: sandboxed work gets a string made from the session
 * id, and other work gets a working directory from the cache or libgit2, which is then made
 * canonical. The cache holds the discovered directory, not the final key, so the canonical step
 * runs on a hit too.
 */
#include "workflow/runs/workspace_key.h"

#include <git2.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "git/library/libgit2.h"

namespace quorvel::workflow {
namespace {

struct KeyCache {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> entries;
};

KeyCache& cache() {
  static KeyCache instance;
  return instance;
}

// libgit2's discovery from `directory` upwards; none for a bare repository
// or when nothing is found.
std::optional<std::string> discover_working_directory(const std::string& directory) {
  git::library::init_library();
  // c_str() would end at an embedded NUL, and libgit2 would look up a shorter path than the one
  // asked for.
  if (directory.find('\0') != std::string::npos) return std::nullopt;
  git_repository* repository = nullptr;
  if (git_repository_open_ext(&repository, directory.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS,
                              nullptr) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> found;
  // The string belongs to the repository, so it is copied before the free below.
  if (const char* workdir = git_repository_workdir(repository)) found = workdir;
  git_repository_free(repository);
  return found;
}

}  // namespace

Result<std::string> resolve_workspace_key(std::string_view session_id, std::string_view directory,
                                          bool sandboxed) {
  if (sandboxed) return "sandbox:" + std::string(session_id);
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(cache().mutex);
    if (auto hit = cache().entries.find(directory); hit != cache().entries.end()) {
      chosen = hit->second;
    }
  }
  if (!chosen) {
    const std::string text(directory);
    if (auto workdir = discover_working_directory(text)) {
      // The lock is not held during discovery, so two threads may both miss on one directory; the
      // later result then replaces the earlier.
      std::lock_guard lock(cache().mutex);
      if (cache().entries.size() >= kWorkspaceKeyCacheLimit) cache().entries.clear();
      cache().entries.insert_or_assign(text, *workdir);
      chosen = std::move(workdir);
    } else {
      // Not cached, so a directory that becomes a repository later is discovered on the next call.
      chosen = text;
    }
  }
  std::error_code error;
  const auto canonical = std::filesystem::canonical(*chosen, error);
  if (error) return fail(Error::from_errno(error.value()));
  return text::to_valid_utf8(canonical.string());
}

std::size_t workspace_key_cache_size() {
  std::lock_guard lock(cache().mutex);
  return cache().entries.size();
}

}  // namespace quorvel::workflow
