/*
 * Works out with short git queries what kind of push fits, then makes one checked push. A query
 * that git answers with failure is an empty optional, which steers the choice.
 */
#include "git/push.h"

#include <string>

#include "base/text.h"
#include "git/runner.h"

namespace quorvel::git {

Result<void> push_branch(const std::filesystem::path& cwd) {
  const auto head = QV_TRY(run_git(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}));
  const std::string branch = head ? std::string(text::trim(*head)) : std::string();
  // rev-parse prints HEAD on a detached checkout and fails on a branch without commits, so
  // symbolic-ref separates them: it can still name the unborn branch.
  if (branch.empty() || branch == "HEAD") {
    const auto unborn = QV_TRY(run_git(cwd, {"symbolic-ref", "--short", "--quiet", "HEAD"}));
    const auto name = unborn ? std::string(text::trim(*unborn)) : std::string();
    if (!name.empty()) return fail(name + std::string(kNoCommitsToPush));
    return fail(std::string(kNothingToPush));
  }
  // Any failure of the upstream question means a first push.
  const bool tracked = QV_TRY(run_git(cwd, {"rev-parse", "--abbrev-ref", "@{u}"})).has_value();
  if (!tracked && !QV_TRY(run_git(cwd, {"remote", "get-url", "origin"})).has_value())
    return fail(std::string(kNoRemoteToPublish));
  const Args args = tracked ? Args{"push"} : Args{"push", "-u", "origin", branch};
  if (auto pushed = run_git_checked(cwd, args); !pushed) return fail(pushed.error().text());
  return {};
}

}  // namespace quorvel::git
