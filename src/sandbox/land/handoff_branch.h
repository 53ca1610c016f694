// Continuing a cloud task on this machine: the git side. The task's branch
// (the sandbox branch a checkpoint brought home) becomes the local branch
// "{sandbox branch}-local", except for what the task changed in files that
// instruct or configure agents and tools, run on their own, hold
// credentials, or are links: those keep the start's version there and stay
// on the sandbox branch for review. The user must have reviewed exactly
// the trees that come home.
//
// Threads: blocks on the git library (call from a worker holding the
// application's repository change lock, as it moves a branch).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kReviewBeforeHandOff =
    "Review the cloud changes before continuing on this computer.";
inline constexpr std::string_view kMovedSinceHandOffReview =
    "The cloud changes have moved since this review. Review them again before continuing on this "
    "computer.";

struct HandOffBranch {
  std::string branch;
  // The held-back paths the task changed, in byte order.
  std::vector<std::string> held_paths;
  bool operator==(const HandOffBranch&) const = default;
};

// Whether a tree entry of this path and mode is held back from the hand-off.
bool held_back_on_handoff(std::string_view path, std::uint32_t mode);

// What a landing, merge or checkout adds to its outcome when it brings
// changes to such files without holding them back: "" when none, else
// " Look over ... before running anything here: a, b and 3 more." (the
// first five paths, in the given order).
std::string held_back_changes_note(const std::vector<std::string>& paths);

// Nothing when the project has no sandbox branch for the session (or it
// leads to no commit). The reviewed pair is both or neither.
Result<std::optional<HandOffBranch>> build_handoff_branch(
    const std::filesystem::path& repository, std::string_view session_id,
    std::string_view start_revision, const std::optional<std::string>& reviewed_base,
    const std::optional<std::string>& reviewed_head);

}  // namespace quorvel::sandbox
