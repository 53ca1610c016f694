// The lock that repository-changing operations hold. It has two grades:
// the whole lock (`lock`/`unlock`, so `std::unique_lock` takes it) stops
// every repository's changes, as landings, merges and checkpoints ask; a
// repository's hold (`hold_repository`) stops only the other changes of that
// one repository (its worktrees included), so a long commit in one project
// leaves the branch commands of every other project free.
//
// Lock order: a repository's hold takes the whole lock's shared side first,
// then its repository; nothing holds two repositories at once, and no holder
// of the whole lock asks for a repository's hold.
//
// Threads: any; every call but `unlock` and the hold's release may wait.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

namespace quorvel::git {

class ChangeLock {
 public:
  ChangeLock() = default;
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

  void lock() { all_.lock(); }
  bool try_lock() { return all_.try_lock(); }
  void unlock() { all_.unlock(); }

  // Held until dropped; movable.
  class RepositoryHold {
   public:
    RepositoryHold() = default;
    RepositoryHold(RepositoryHold&& other) noexcept;
    RepositoryHold& operator=(RepositoryHold&& other) noexcept;
    RepositoryHold(const RepositoryHold&) = delete;
    RepositoryHold& operator=(const RepositoryHold&) = delete;
    ~RepositoryHold() { release(); }

   private:
    friend class ChangeLock;
    RepositoryHold(ChangeLock* owner, std::string key, std::shared_lock<std::shared_mutex> shared)
        : owner_(owner), key_(std::move(key)), shared_(std::move(shared)) {}
    void release();
    ChangeLock* owner_ = nullptr;
    std::string key_;
    std::shared_lock<std::shared_mutex> shared_;
  };

  // Waits for the whole lock's holder, then for `repository`'s other holder.
  RepositoryHold hold_repository(std::string repository);

 private:
  std::shared_mutex all_;
  std::mutex keys_mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;  // only while held: it never outgrows the holders
};

// `lock`'s hold of `dir`'s repository; none without a lock.
ChangeLock::RepositoryHold hold_repository_of(ChangeLock* lock, const std::filesystem::path& dir);

// What names `dir`'s repository for a hold: the git folder its worktrees
// share, resolved; `dir` itself, made absolute, when git cannot tell.
// Runs git (call it before taking the hold).
std::string repository_lock_key(const std::filesystem::path& dir);

}  // namespace quorvel::git
