#include "git/repository_root.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"
#include "git/queries.h"
#include "git/runner.h"

namespace quorvel::git {

namespace {

struct RootCache {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>>
      entries;  // dir -> (stamp, root)
};

RootCache& root_cache() {
  static RootCache cache;
  return cache;
}

}  // namespace

Result<std::string> repository_root(const std::string& dir) {
  const std::optional<std::string> stamp = checkout_stamp(dir);
  RootCache& cache = root_cache();
  if (stamp) {
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.entries.find(dir);
        found != cache.entries.end() && found->second.first == *stamp) {
      return found->second.second;
    }
  }
  const auto output = QV_TRY(run_git(dir, {"rev-parse", "--show-toplevel"}));
  if (!output) return fail(std::string(kNotARepository));
  std::string root(text::trim(*output));
  if (root.empty()) return fail(std::string(kNotARepository));
  if (stamp) {
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(dir, std::make_pair(*stamp, root));
  }
  return root;
}

}  // namespace quorvel::git
