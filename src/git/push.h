// Pushing the checked-out branch: to its upstream when it has one, else to
// "origin" under the same name, recording that as its upstream. The push is
// a checked remote run, so it carries the owning workspace's credentials.
// It takes no change lock.
//
// Threads: any thread; blocks on git (call from a worker).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::git {

inline constexpr std::string_view kNothingToPush = "not on a branch, so there is nothing to push";
// A branch without commits yet, such as a new repository's: named, not
// called detached.
inline constexpr std::string_view kNoCommitsToPush =
    " has no commits yet, so there is nothing to push";
inline constexpr std::string_view kNoRemoteToPublish =
    "This repository has no remote named origin to publish the branch to. Add one with "
    "git remote add origin <address>, then publish again.";

Result<void> push_branch(const std::filesystem::path& cwd);

}  // namespace quorvel::git
