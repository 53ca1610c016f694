#include "git/shared_runs.h"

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
      const std::uint64_t covers = entry.arrived;
      lock.unlock();
      std::optional<std::string> result;
      try {
        result = work();
      } catch (...) {
        lock.lock();
        entry.running = false;
        --entry.callers;
        entry.done.notify_all();
        if (entry.callers == 0) keys_.erase(key);
        throw;
      }
      lock.lock();
      entry.running = false;
      entry.covered = covers;
      entry.answer = result;
      entry.done.notify_all();
      answer = std::move(result);
      break;
    }
    entry.done.wait(lock);
  }
  if (--entry.callers == 0) keys_.erase(key);
  return answer;
}

int SharedRuns::callers(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = keys_.find(key);
  return found == keys_.end() ? 0 : found->second.callers;
}

}  // namespace quorvel::git
