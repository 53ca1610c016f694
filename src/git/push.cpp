#include "git/push.h"

#include <string>

#include "base/text.h"
#include "git/runner.h"

namespace quorvel::git {

Result<void> push_branch(const std::filesystem::path& cwd) {
  const auto head = QV_TRY(run_git(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}));
  const std::string branch = head ? std::string(text::trim(*head)) : std::string();
  if (branch.empty() || branch == "HEAD") return fail(std::string(kNothingToPush));
  // Any failure of the upstream question means a first push.
  const bool tracked = QV_TRY(run_git(cwd, {"rev-parse", "--abbrev-ref", "@{u}"})).has_value();
  if (!tracked && !QV_TRY(run_git(cwd, {"remote", "get-url", "origin"})).has_value())
    return fail(std::string(kNoRemoteToPublish));
  const Args args = tracked ? Args{"push"} : Args{"push", "-u", "origin", branch};
  if (auto pushed = run_git_checked(cwd, args); !pushed) return fail(pushed.error().text());
  return {};
}

}  // namespace quorvel::git
