/*
 * Finds the root with one git run and remembers it together with the stamp that was valid before
 * the run.
 */
#include "git/repository_root.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/bounded_cache.h"
#include "base/text.h"
#include "git/queries.h"
#include "git/runner.h"

namespace quorvel::git {

namespace {

// dir -> (stamp, root)
using RootCache = BoundedCache<std::pair<std::string, std::string>>;

RootCache& root_cache() {
  static RootCache cache;
  return cache;
}

}  // namespace

Result<std::string> repository_root(const std::string& dir) {
  // The stamp is taken before git runs. If ".git" is replaced meanwhile, the entry carries the old
  // stamp, so the next call finds a mismatch and asks again.
  const std::optional<std::string> stamp = checkout_stamp(dir);
  RootCache& cache = root_cache();
  if (stamp) {
    if (auto found = cache.get(dir); found && found->first == *stamp) return found->second;
  }
  const auto output = QV_TRY(run_git(dir, {"rev-parse", "--show-toplevel"}));
  if (!output) return fail(std::string(kNotARepository));
  std::string root(text::trim(*output));
  if (root.empty()) return fail(std::string(kNotARepository));
  // Failures return earlier and are never cached.
  if (stamp) {
    cache.put(dir, std::make_pair(*stamp, root));
  }
  return root;
}

}  // namespace quorvel::git
