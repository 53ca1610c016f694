/*
 * Hands out one mutex per session for sandbox operations and keeps one stop source per session for
 * its background task. The operations registry holds only weak references, so callers own the
 * mutexes and an entry expires with its last holder. The task registry owns its stop sources until
 * they are replaced, forgotten or cancelled. Stop requests are made after the registry's mutex is
 * released, because they run callbacks on the calling thread.
 */
#include "sandbox/store/sandbox_locks.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace quorvel::sandbox {
namespace {

// A lock nobody holds guards nothing, so its entry may go: a later caller
// gets a fresh mutex, which no one else can be holding.
struct OpsRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks;
  std::size_t prune_at = 64;
};

OpsRegistry& ops_registry() {
  static OpsRegistry registry;
  return registry;
}

void prune_unheld(OpsRegistry& registry) {
  std::erase_if(registry.locks, [](const auto& entry) { return entry.second.expired(); });
  // Doubling what is left spaces the sweeps out: 100 held locks put the next one at 200 entries,
  // 10 held locks at the minimum of 64.
  registry.prune_at = std::max<std::size_t>(64, registry.locks.size() * 2);
}

struct RuntimeRegistry {
  std::mutex mutex;
  std::map<std::string, std::stop_source, std::less<>> tasks;
};

RuntimeRegistry& runtime_registry() {
  static RuntimeRegistry registry;
  return registry;
}

}  // namespace

std::mutex& sandbox_runtime_lock() {
  static std::mutex lock;
  return lock;
}

SandboxOpsLock lock_sandbox_ops(std::string_view session_id) {
  OpsRegistry& registry = ops_registry();
  const std::lock_guard hold(registry.mutex);
  auto found = registry.locks.find(session_id);
  if (found != registry.locks.end()) {
    // Taking the strong reference is itself the test: the last holder may let go at any moment, so
    // a separate check for expiry could be outdated at once.
    if (SandboxOpsLock held = found->second.lock()) return held;
  }
  auto fresh = std::make_shared<std::mutex>();
  // An expired entry is refilled in place. Pruning happens only in the other branch, as it would
  // erase this entry and invalidate `found`.
  if (found != registry.locks.end()) {
    found->second = fresh;
  } else {
    if (registry.locks.size() >= registry.prune_at) prune_unheld(registry);
    registry.locks.emplace(std::string(session_id), fresh);
  }
  return fresh;
}

std::size_t sandbox_ops_registry_size() {
  OpsRegistry& registry = ops_registry();
  const std::lock_guard hold(registry.mutex);
  return registry.locks.size();
}

void register_sandbox_runtime_task(std::string_view session_id, std::stop_source task) {
  // Declared outside the block so that the old task's source outlives the lock and is stopped
  // after it.
  std::stop_source replaced;
  {
    RuntimeRegistry& registry = runtime_registry();
    const std::lock_guard hold(registry.mutex);
    auto [entry, inserted] = registry.tasks.try_emplace(std::string(session_id), task);
    if (!inserted) replaced = std::exchange(entry->second, std::move(task));
  }
  if (replaced.stop_possible()) replaced.request_stop();
}

void forget_sandbox_runtime_task(std::string_view session_id, const std::stop_source& task) {
  RuntimeRegistry& registry = runtime_registry();
  const std::lock_guard hold(registry.mutex);
  auto found = registry.tasks.find(session_id);
  // Equal sources share one stop state, so a task that ends late cannot remove the entry of its
  // successor.
  if (found != registry.tasks.end() && found->second == task) registry.tasks.erase(found);
}

void cancel_sandbox_runtime_task(std::string_view session_id) {
  std::stop_source task;
  {
    RuntimeRegistry& registry = runtime_registry();
    const std::lock_guard hold(registry.mutex);
    auto found = registry.tasks.find(session_id);
    if (found == registry.tasks.end()) return;
    task = std::move(found->second);
    registry.tasks.erase(found);
  }
  // Stop callbacks run here, outside the registry's mutex.
  task.request_stop();
}

}  // namespace quorvel::sandbox
