#include "sandbox/cloudflare/cloud_waits.h"

#include <condition_variable>
#include <mutex>

#include "sandbox/cloudflare/task_credential.h"

namespace quorvel::sandbox {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
};

// Never destroyed: refreshers may still pause while the process exits.
Gate& gate() {
  static Gate* const instance = new Gate();
  return *instance;
}

}  // namespace

bool pause_cloud_wait(std::chrono::milliseconds duration, const std::atomic<bool>* abandon) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  const auto until = std::chrono::steady_clock::now() + duration;
  const bool interrupted = g.wake.wait_until(
      lock, until, [&] { return g.stopped || (abandon != nullptr && abandon->load()); });
  return !interrupted;
}

void wake_cloud_waits() {
  auto& g = gate();
  { std::lock_guard lock(g.mutex); }
  g.wake.notify_all();
}

bool cloud_waits_stopped() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  return g.stopped;
}

void stop_cloud_waits() {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.stopped = true;
  }
  g.wake.notify_all();
  join_task_credential_refreshers();
}

}  // namespace quorvel::sandbox
