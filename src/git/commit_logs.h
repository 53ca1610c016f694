// Pages of a checkout's commits: the history reachable from HEAD, the
// commits the current branch added since it was created or last reset, and
// how another local branch stands against the checked-out one. They read
// machine-readable `git log` output. A branch with no commit yet lists
// nothing; a history git cannot read (objects missing, a damaged
// repository) fails with git's own sentence rather than look shorter.
//
// Threads: any thread; the logs block on git (call from a worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/history_order.h"

namespace quorvel::git {

struct CommitEntry {
  std::string sha;
  std::optional<std::string> parent;
  std::vector<std::string> parents;
  std::string subject;
  std::string body;
  std::string author;
  std::string author_email;
  std::string authored_at;
  bool operator==(const CommitEntry&) const = default;
};

// The seven fields of one `git log` record in kCommitLogFormat, as the
// log's reader cut them (sha, e-mail and date trimmed, the body too).
struct CommitLogFields {
  std::string sha;
  std::string_view parents_text;  // as git wrote it; lives as long as the call
  std::string author;
  std::string author_email;
  std::string authored_at;
  std::string subject;
  std::string body;
};

// The row of one record: the parents split into words at Unicode White_Space
// (the first one also as `parent`), every other field taken over unchanged.
CommitEntry commit_entry_from_log_fields(CommitLogFields fields);

nlohmann::ordered_json to_json(const CommitEntry& entry);
nlohmann::ordered_json to_json(const std::vector<CommitEntry>& entries);

inline constexpr std::string_view kCommitLogFormat =
    "--format=%H%x1f%P%x1f%an%x1f%ae%x1f%aI%x1f%s%x1f%b";
inline constexpr std::uint32_t kMaxCommitPage = 200;

// The NUL-ended records of a log in kCommitLogFormat, in text order;
// records that do not parse are dropped.
std::vector<CommitEntry> parse_commit_log(std::string_view text);

// The newest "branch: Created from" or "branch: Reset to" entry of a branch
// reflog printed as "%H%x09%gs", when its id looks like a commit id.
std::optional<std::string> reflog_branch_base(std::string_view reflog);

// Both fail with git's sentence when the log itself cannot be read; the
// branch log lists nothing when it finds no base to start from.
// `all_branches`: every local and remote branch and tag besides HEAD.
// `log_commits` pages git's topological order of one walk kept for the
// state of the refs (see git/history_order.h): a page after the first costs
// a check of the refs and a read of its own commits.
Result<std::vector<CommitEntry>> log_commits(const std::filesystem::path& dir, std::uint32_t limit,
                                             std::uint32_t skip, bool all_branches = false);
// With the given kept orders instead of the process's.
Result<std::vector<CommitEntry>> log_commits(HistoryOrders& orders,
                                             const std::filesystem::path& dir, std::uint32_t limit,
                                             std::uint32_t skip, bool all_branches = false);
// The same page as `log_commits` gives, read the way git pages it alone:
// one `git log --topo-order --skip` that walks the history for this page.
Result<std::vector<CommitEntry>> log_commits_walking(const std::filesystem::path& dir,
                                                     std::uint32_t limit, std::uint32_t skip,
                                                     bool all_branches = false);
Result<std::vector<CommitEntry>> log_branch_commits(const std::filesystem::path& dir,
                                                    std::uint32_t limit, std::uint32_t skip);

// Another local branch against the checkout's HEAD: the commits it has that
// HEAD lacks (ahead) and those HEAD has that it lacks (behind), counted in
// full and listed newest first up to `kBranchComparisonCommits` each.
struct BranchComparison {
  std::string branch;
  // The checked-out branch, or nothing on a detached HEAD.
  std::optional<std::string> against;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::vector<CommitEntry> ahead_commits;
  std::vector<CommitEntry> behind_commits;
  // On a detached HEAD, the commits of HEAD that no branch, remote-tracking
  // branch or tag holds: once the checkout leaves them, only the reflog
  // names them. Always none while a branch is checked out.
  std::uint32_t unheld = 0;
  std::vector<CommitEntry> unheld_commits;
};
inline constexpr std::uint32_t kBranchComparisonCommits = 10;

nlohmann::ordered_json to_json(const BranchComparison& comparison);

// Fails with "There is no branch “{branch}” here." for a name that names no
// local branch (nothing the user typed reaches git as an option), and when
// git cannot start; a HEAD with no commit compares as zero each way.
Result<BranchComparison> compare_branch(const std::filesystem::path& dir,
                                        const std::string& branch);

}  // namespace quorvel::git
