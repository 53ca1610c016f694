// The merge situation of a repository as the Git view shows it: HEAD, what
// is being merged in, the conflicted paths with their three sides, staged
// paths, whether tracked files have unstaged edits, the prepared message,
// and a revision token. The token hashes HEAD, its symbolic reference,
// MERGE_HEAD, the operation, the index file's stat stamp and MERGE_MSG, so
// any index write, move of HEAD or change of the merge files changes it,
// while work-tree edits alone do not (those are caught per file by
// fingerprints).
//
// Threads: callable from any thread; `read_merge_state` blocks on five git
// runs made at once (call from a worker).
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/git_workspace.h"

namespace quorvel::git {

inline constexpr std::string_view kNonUtf8ConflictPaths =
    "Non-UTF-8 conflict paths require an external Git client.";
inline constexpr std::string_view kNonUtf8Paths = "Non-UTF-8 paths require an external Git client.";

struct MergeSide {
  std::string oid;
  std::string mode;  // six octal digits, "100644"
  bool operator==(const MergeSide&) const = default;
};

struct MergeConflict {
  std::string path;
  std::optional<MergeSide> base;    // stage 1
  std::optional<MergeSide> ours;    // stage 2
  std::optional<MergeSide> theirs;  // stage 3
  bool operator==(const MergeConflict&) const = default;
};

struct MergeState {
  std::string revision;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> incoming;
  std::string operation;  // "none", "merge" or "unsupported"
  std::vector<MergeConflict> conflicts;
  std::vector<std::string> staged;
  bool unstaged = false;
  std::string message;
  // Set only when the operation is "unsupported": "rebase", "am",
  // "cherry-pick", "revert", "sequence", "octopus" or "unmerged" (conflicts
  // with no operation). Not part of the revision.
  std::optional<std::string> under_way;
};

nlohmann::ordered_json to_json(const MergeSide& side);
nlohmann::ordered_json to_json(const MergeConflict& conflict);
nlohmann::ordered_json to_json(const MergeState& state);

// The conflict whose path equals `path` byte for byte, or null.
const MergeConflict* find_conflict(const MergeState& state, std::string_view path);

// HEAD's object name, or nothing when it does not resolve.
std::optional<std::string> read_head_oid(const GitWorkspace& workspace);
// Where the state read takes HEAD's object name from; the Git workspace read
// hands in one it shares with the reference listing.
using HeadSource = std::function<std::optional<std::string>()>;

// git's "ls-files --unmerged -z" listing, ascending by path in byte order.
Result<std::vector<MergeConflict>> parse_unmerged_entries(std::string_view output);
// The unstaged probe and the listing of changed tracked paths. `git diff`
// refreshes and rewrites the index whenever a file's stat data is stale, even
// with optional locks off, which would change the revision under the reader;
// `git status` keeps the refresh in memory.
inline constexpr std::array<std::string_view, 5> kUnstagedProbeArgs = {
    "status", "--porcelain=v1", "-z", "--untracked-files=no", "--no-renames"};
// The paths of such a listing in order ("XY path" records).
Result<std::vector<std::string>> porcelain_paths(std::string_view output);
// NUL-separated paths in order, empty items skipped.
Result<std::vector<std::string>> split_nul_paths(std::string_view output);
// "ino:size:mtime_s.ns:ctime_s.ns", or "" without an index file.
Result<std::string> index_stamp(const std::string& index_path);

// The fields the token hashes.
struct RevisionInputs {
  std::optional<std::string> head;
  std::optional<std::string> symbolic_ref;
  std::string incoming;  // trimmed, "" when none
  std::string operation;
  std::string index_stamp;
  std::string message;
};
// SHA-256, lowercase hex, of the compact JSON array of the inputs.
std::string merge_revision(const RevisionInputs& inputs);

Result<MergeState> read_merge_state(const GitWorkspace& workspace, HeadSource head = nullptr);

}  // namespace quorvel::git
