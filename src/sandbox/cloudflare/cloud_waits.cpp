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

bool pause_cloud_wait(std::chrono::milliseconds duration, const std::atomic<bool>* abandon,
                      Clock& clock) {
  auto& g = gate();
  // A clock that jumps wakes the pauses to look at its time again. Dropped
  // after the gate's lock, which its callback takes.
  const ClockListener listener = clock.listen([] { wake_cloud_waits(); });
  std::unique_lock lock(g.mutex);
  const auto until = clock.monotonic_now() + duration;
  while (!g.stopped && (abandon == nullptr || !abandon->load())) {
    if (clock.monotonic_now() >= until) return true;
    clock.wait_until(g.wake, lock, until);
  }
  return false;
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
