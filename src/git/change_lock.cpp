/*
 * Implements the per-repository grade of the change lock: a hold combines the shared side of the
 * whole lock with an entry in the set of held keys. Worktrees of one repository resolve to the
 * same key and so exclude each other.
 */
#include "git/change_lock.h"

#include <system_error>
#include <utility>

#include "base/text.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;

ChangeLock::RepositoryHold::RepositoryHold(RepositoryHold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      shared_(std::move(other.shared_)) {}

ChangeLock::RepositoryHold& ChangeLock::RepositoryHold::operator=(RepositoryHold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

void ChangeLock::RepositoryHold::release() {
  if (!owner_) return;
  {
    std::lock_guard keys(owner_->keys_mutex_);
    owner_->held_.erase(key_);
  }
  // Waiters for different keys share this condition variable, so waking just one could pick a
  // thread whose key is still held.
  owner_->released_.notify_all();
  owner_ = nullptr;
  // Given up last, so whoever gets the whole lock finds no key still held.
  if (shared_.owns_lock()) shared_.unlock();
}

ChangeLock::RepositoryHold ChangeLock::hold_repository(std::string repository) {
  std::shared_lock shared(all_);
  std::unique_lock keys(keys_mutex_);
  released_.wait(keys, [&] { return !held_.contains(repository); });
  held_.insert(repository);
  return RepositoryHold(this, std::move(repository), std::move(shared));
}

ChangeLock::RepositoryHold hold_repository_of(ChangeLock* lock, const fs::path& dir) {
  if (!lock) return {};
  // The key is worked out first, so git runs before any lock is taken.
  return lock->hold_repository(repository_lock_key(dir));
}

std::string repository_lock_key(const fs::path& dir) {
  auto common = run_git(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (common && *common) {
    std::string key(text::trim(**common));
    std::error_code ignored;
    if (auto resolved = fs::weakly_canonical(key, ignored); !ignored) return resolved.string();
    if (!key.empty()) return key;
  }
  std::error_code ignored;
  return fs::absolute(dir, ignored).lexically_normal().string();
}

}  // namespace quorvel::git
