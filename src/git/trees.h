// Read-only questions for showing one file's change between two states of a
// checkout: the tree of the current commit, the tree of what is staged, and
// a file's old and new text between two trees (or why a side cannot be
// shown). Nothing here fails because of git: an unanswered question is
// nothing. Only small objects are read, and both sides in one git run.
//
// Threads: any thread; every call blocks on git (call from a worker).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::git {

inline constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view kInvalidTreeId = "invalid tree id";
inline constexpr std::size_t kMaxFileChangeBytes = 1024 * 1024;

// One side of a change.
struct ChangeSide {
  enum class Kind { kAbsent, kText, kBinary, kTooLarge };
  Kind kind = Kind::kAbsent;
  std::string text;  // for kText
  bool operator==(const ChangeSide&) const = default;
};

struct FileChange {
  ChangeSide old_side;
  ChangeSide new_side;
  bool operator==(const FileChange&) const = default;
};

// {"oldText", "newText", "unreadable"}; the old side's reason wins.
nlohmann::ordered_json to_json(const FileChange& change);

// 1 to 64 hexadecimal digits of either case.
bool is_tree_id(std::string_view id);

// The tree id of HEAD; the empty tree in a repository without commits;
// nothing outside a repository; an error when git cannot start.
Result<std::optional<std::string>> head_tree(const std::filesystem::path& cwd);

// Writes the tree of the repository's current index without touching that
// index (through the repository's scratch index, under its owner lock);
// nothing on any failure.
using ScratchTreeWriter =
    std::function<std::optional<std::string>(const std::filesystem::path& cwd)>;

// Nothing outside a repository (the writer is then not called) or without
// a writer; an error when git cannot start.
Result<std::optional<std::string>> index_tree(const std::filesystem::path& cwd,
                                              const ScratchTreeWriter& writer);

// The sizes of a "--batch-check" answer, one per spec in order; nothing for
// a missing object or a line that does not parse.
std::vector<std::optional<std::size_t>> parse_batch_check(std::string_view output,
                                                          std::size_t count);
// The objects of a "--batch" answer, one per requested object in order.
std::vector<ChangeSide> parse_batch(std::string_view output, std::size_t count);

// "git cat-file {mode} -z" fed the NUL-ended specs; the output on exit 0.
std::optional<std::string> read_git_objects(const std::filesystem::path& cwd, std::string_view mode,
                                            const std::vector<std::string>& specs);

// Fails only with "invalid tree id". A path holding a NUL names no object:
// both sides are absent.
Result<FileChange> file_change(const std::filesystem::path& cwd, std::string_view base,
                               std::string_view head, const std::string& path,
                               const std::optional<std::string>& old_path);

}  // namespace quorvel::git
