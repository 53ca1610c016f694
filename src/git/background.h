// The pool the git area fans its reads out on (several `git` runs for one
// answer at once): the process's fan-out pool, a fixed number of threads and
// a bounded queue that the application installs at start (see
// platform/runtime/bounded_pool.h). Work that cannot be queued runs on the
// caller.
//
// Threads: any.
#pragma once

#include <utility>

#include "platform/runtime/bounded_pool.h"

namespace quorvel::git {

// Runs `work` on the fan-out pool; the future waits for it when dropped.
template <typename Work>
auto in_background(Work&& work) {
  return runtime::in_fanout(std::forward<Work>(work));
}

}  // namespace quorvel::git
