/*
 * Hands out one shared pool: whichever was installed under the mutex, or else a process-wide one
 * built on first use.
 */
#include "git/background.h"

#include <mutex>

namespace quorvel::git {
namespace {

std::mutex pool_mutex;
std::shared_ptr<runtime::BoundedPool> installed;

std::shared_ptr<runtime::BoundedPool> process_pool() {
  // Never destroyed: a fan-out may still run while the process ends.
  static auto* pool =
      new std::shared_ptr<runtime::BoundedPool>(std::make_shared<runtime::BoundedPool>(
          runtime::BoundedPoolOptions{.thread_name = "quorvel-git"}));
  return *pool;
}

}  // namespace

void install_background_pool(std::shared_ptr<runtime::BoundedPool> pool) {
  std::lock_guard lock(pool_mutex);
  installed = std::move(pool);
}

std::shared_ptr<runtime::BoundedPool> background_pool() {
  {
    // The lock covers only the check and the pointer copy; building the fallback pool happens
    // after it is released.
    std::lock_guard lock(pool_mutex);
    if (installed) return installed;
  }
  return process_pool();
}

}  // namespace quorvel::git
