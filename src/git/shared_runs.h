// Runs of one piece of work per key, shared by the callers that ask at once:
// a call is answered by the first run that started after it came, so
// callers that pile up behind a running snapshot of a repository wait for
// one more run together instead of one run each.
//
// Threads: any thread; `run` blocks until a run that covers the call ends.
// At most one run per key is under way; the work runs on the thread of the
// caller that started it, without the lock held. Keys are forgotten when
// no caller waits on them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::git {

class SharedRuns {
 public:
  using Work = std::function<std::optional<std::string>()>;

  std::optional<std::string> run(const std::string& key, const Work& work);

  // The calls of a key under way now, waiting or running (for tests).
  int callers(const std::string& key) const;

 private:
  struct Key {
    std::uint64_t arrived = 0;  // calls so far
    std::uint64_t covered = 0;  // calls the last finished run answers
    bool running = false;
    int callers = 0;
    std::optional<std::string> answer;
    std::condition_variable done;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Key> keys_;
};

}  // namespace quorvel::git
