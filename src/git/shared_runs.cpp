/*
 * Numbers the calls of each key and lets one caller at a time run the work for all numbers given
 * out so far, while the others sleep until they are covered or can run it themselves.
 */
#include "git/shared_runs.h"

#include <exception>

namespace quorvel::git {

std::optional<std::string> SharedRuns::run(const std::string& key, const Work& work) {
  std::unique_lock lock(mutex_);
  Key& entry = keys_[key];
  const std::uint64_t ticket = ++entry.arrived;
  ++entry.callers;
  std::optional<std::string> answer;
  while (true) {
    if (entry.covered >= ticket) {
      answer = entry.answer;
      break;
    }
    if (!entry.running) {
      // Answers every call that has arrived by now, this one included.
      entry.running = true;
      // Read before unlocking, since a call arriving mid-run may need newer state: if 2 and 3
      // arrive while 1 runs, `covered` becomes 1, then one of them runs and covers 3 for both.
      const std::uint64_t covers = entry.arrived;
      lock.unlock();
      std::exception_ptr failure;
      try {
        answer = work();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      entry.running = false;
      // A run that threw answers nobody: the waiters start their own.
      if (!failure) {
        entry.covered = covers;
        entry.answer = answer;
      }
      entry.done.notify_all();
      if (--entry.callers == 0) keys_.erase(key);
      if (failure) std::rethrow_exception(failure);
      return answer;
    }
    entry.done.wait(lock);
  }
  // The last caller out erases the entry, so no one still sleeps on its condition variable.
  if (--entry.callers == 0) keys_.erase(key);
  return answer;
}

int SharedRuns::callers(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = keys_.find(key);
  return found == keys_.end() ? 0 : found->second.callers;
}

}  // namespace quorvel::git
