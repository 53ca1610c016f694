// Which paths of a selection `git update-index --add --remove` stages
// exactly as `git add -A -- paths` would, and which git add itself has to
// judge: folders, new files the ignore rules exclude, paths through links or
// other repositories, paths it would refuse or expand. git add's pathspec
// matching grows with paths times files; update-index's time with the paths
// alone, so a selection of any size is staged by update-index but for the
// few paths that need git add.
//
// Threads: any; planning blocks on git and on the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/runner.h"

namespace quorvel::git {

struct StagingPlan {
  std::vector<std::string> update;  // sorted
  std::vector<std::string> add;
};

// One git run in the top level, with what it reads on standard input.
using PlanGitRun =
    std::function<Result<process::Output>(const Args& args, std::optional<std::string> input)>;

// Reads the index once (`git ls-files`), each path's folders once, and the
// ignore rules once for the new files (`git check-ignore`). `paths` are
// relative to `top` and distinct.
Result<StagingPlan> plan_staging(const std::filesystem::path& top,
                                 const std::vector<std::string>& paths, const PlanGitRun& run);

// A path written as git writes it: no leading, trailing or doubled "/", no
// "." or ".." and no ".git" component.
bool is_plain_path(std::string_view path);

// Fields as git reads and writes them with -z: each one ended by a NUL.
std::string nul_separated(const std::vector<std::string>& fields);
std::vector<std::string_view> split_nul(std::string_view text);

}  // namespace quorvel::git
