// What a git index file says about a few paths, read straight from the
// file without loading it whole: for 200,000 entries a pass over the file
// takes a few milliseconds where the library's full read takes a quarter
// of a second. Only the forms whose entries are all in the file are read
// (versions 2 to 4, SHA-1 ids); a split or sparse index is refused.
//
// Threads: any thread; the call reads one file and keeps nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::git {

// One entry of the index.
struct IndexedFile {
  std::array<unsigned char, 20> id{};
  std::uint32_t mode = 0;
  int stage = 0;
  bool assume_unchanged = false;
  bool skip_worktree = false;
  bool intent_to_add = false;
};

struct IndexLookup {
  // The wanted paths the index holds: the entry of stage 0, else the first
  // conflicting stage.
  std::map<std::string, IndexedFile> found;
  // Every ".gitignore" and ".gitattributes" the index holds.
  std::vector<std::string> rule_files;
};

// An index file that does not exist holds nothing; none when the file
// cannot be read or is of a form this does not read.
std::optional<IndexLookup> look_up_index(const std::filesystem::path& index,
                                         const std::set<std::string>& paths);

}  // namespace quorvel::git
