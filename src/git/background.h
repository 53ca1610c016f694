// The pool the git area fans its reads out on (several `git` runs for one
// answer at once): a fixed number of threads and a bounded queue, owned by
// the application, which installs it at start and takes it back at the end.
// Without one installed (tests, tools) a process-wide pool of the same shape
// is used. Work that cannot be queued runs on the caller (see
// platform/runtime/bounded_pool.h).
//
// Threads: any.
#pragma once

#include <memory>
#include <utility>

#include "platform/runtime/bounded_pool.h"

namespace quorvel::git {

// Replaces the pool; null goes back to the process-wide one. The pool given
// is kept alive by every fan-out still using it.
void install_background_pool(std::shared_ptr<runtime::BoundedPool> pool);
std::shared_ptr<runtime::BoundedPool> background_pool();

// Runs `work` on the background pool; the future waits for it when dropped.
template <typename Work>
auto in_background(Work&& work) {
  return background_pool()->submit(std::forward<Work>(work));
}

}  // namespace quorvel::git
