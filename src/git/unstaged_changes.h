// A checkout's unstaged work cut into pieces a classifier can judge: one
// item per hunk of a modified text file, one per whole file otherwise (with
// a short preview of new files); a patch of a chosen set of hunks; and that
// patch applied to the index, or taken back off it, by one `git apply`.
// Paths are relative to the top level and used literally.
//
// Threads: any thread; blocks on git (call from a worker). Nothing here
// locks: the caller holds the change lock around an apply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/runner.h"

namespace quorvel::git {

inline constexpr std::size_t kPreviewChars = 2000;
inline constexpr std::size_t kPreviewReadBytes = 8000;

struct Hunk {
  std::string header;  // the "@@" line without its line feed
  std::string body;    // its lines, each ending with a line feed
};

struct FileHunks {
  std::string path;
  std::string header;
  std::vector<Hunk> hunks;
  std::size_t first_item = 0;  // the item number of its first hunk
};

struct ChangeItem {
  std::string path = {};
  bool is_hunk = false;
  std::uint32_t hunk = 0;    // position in its file, for a hunk item
  std::string diff = {};     // for a hunk item
  std::string kind = {};     // "deleted", "changed", "changed (binary)" or "new"
  std::string preview = {};  // for a "new" item
};

struct UnstagedChanges {
  std::vector<ChangeItem> items;
  std::vector<FileHunks> files;
  std::vector<std::string> whole_files;
};

// At most 2000 characters kept; a longer text is cut and marked.
std::string preview_text(std::string_view text);

// `git` with literal pathspecs and no optional locks; "git {verb} failed: {}".
Result<std::string> run_git_text(const std::filesystem::path& dir, const Args& args);

// The hunks of one file's diff and the lines before them.
FileHunks split_file_diff(std::string path, std::string_view diff);

Result<UnstagedChanges> collect_unstaged_changes(const std::filesystem::path& top);

// The headers and chosen hunks (by item number) of every file with a choice.
std::string build_partial_patch(const std::vector<FileHunks>& files,
                                const std::function<bool(std::size_t item)>& chosen);

Result<void> apply_patch_to_index(const std::filesystem::path& top, const std::string& patch,
                                  bool reverse);

}  // namespace quorvel::git
