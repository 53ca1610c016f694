// How to undo a run's change, as its receipt says: close the pull request
// before merge, revert the merge after it, and, only when every file is
// named exactly and safely, the start commit is a plain commit id and
// nothing moved since the lists were read, the shell lines that put the
// files back as they were at the start commit.
//
// Pure functions over the run record; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow {

inline constexpr std::string_view kAfterMerge =
    "`git revert -m 1 <merge commit>` for a merge commit, `git revert <commit>` for a squash or "
    "rebase merge";
inline constexpr std::size_t kRevertListLength = 10;

struct RevertInstructions {
  std::optional<std::string> base;
  std::optional<std::uint64_t> route;
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> deleted;
  std::uint32_t more = 0;
  std::uint32_t changed_total = 0;
  std::uint32_t added_total = 0;
  std::uint32_t modified_total = 0;
  std::uint32_t deleted_total = 0;
  std::optional<std::string> restore;
  std::optional<std::string> restore_note;
  std::string after_merge{kAfterMerge};
  std::optional<std::string> caution;
};

std::vector<std::string> changed_paths_of_kind(const std::vector<ChangedPath>& changed,
                                               PathChange kind);
void push_checkout_restore_command(std::vector<std::string>& lines, std::string_view base,
                                   std::string_view path);
// Whether a receipt path may go into a command the user is invited to run:
// one relative name inside the repository, shown exactly.
bool is_safe_receipt_path(std::string_view path);

RevertInstructions revert_instructions(const WorkflowRun& run);

}  // namespace quorvel::workflow
