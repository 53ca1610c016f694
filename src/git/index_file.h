// What a git index file says about a few paths, read straight from the
// file without loading it whole: for 200,000 entries a pass over the file
// takes a few milliseconds where the library's full read takes a quarter
// of a second. Only the forms whose entries are all in the file are read
// (versions 2 to 4, SHA-1 ids); a split or sparse index is refused.
//
// Threads: any thread; the call reads one file and keeps nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::git {

// What the index recorded of a file's stat(2), each field's low 32 bits.
struct IndexedStat {
  std::uint32_t changed_seconds = 0, changed_nanoseconds = 0;
  std::uint32_t modified_seconds = 0, modified_nanoseconds = 0;
  std::uint32_t device = 0, inode = 0, user = 0, group = 0, size = 0;
  bool operator==(const IndexedStat&) const = default;
};

// One entry of the index.
struct IndexedFile {
  std::array<unsigned char, 20> id{};
  IndexedStat stat;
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

// The entries of an index file one by one, in the file's order (by path,
// then stage), without keeping them. Move only; the file stays mapped
// while this lives.
class IndexEntries {
 public:
  // An index file that does not exist holds no entries; none when the file
  // cannot be read or is not an index of a form read here.
  static std::optional<IndexEntries> open(const std::filesystem::path& index);
  IndexEntries(IndexEntries&& other) noexcept;
  IndexEntries& operator=(IndexEntries&&) = delete;
  ~IndexEntries();

  // The next entry and its path (valid until the next call); false after
  // the last one or at one this cannot read (then `failed`).
  bool next(IndexedFile& file, std::string_view& path);
  // Once `next` gave false: true when that was not the end of a readable
  // index (a malformed entry, a split or sparse index).
  bool failed() const { return failed_; }
  // Passes over the next entries of this and `other` while they are the
  // same bytes in both (versions 2 and 3), of stage 0, each of a path that
  // neither's next entry repeats and that differs from `after`; `passed`
  // gets each one's path. Returns how many were passed.
  template <typename Passed>
  std::size_t pass_alike(IndexEntries& other, std::string_view after, Passed&& passed) {
    std::size_t count = 0;
    for (std::string_view path; alike_next(other, after, path); after = path, ++count) passed(path);
    return count;
  }

 private:
  IndexEntries() = default;
  // The size of the entry at `at` and its path (in the file), for versions
  // 2 and 3; none where `next` would have to judge it.
  std::optional<std::size_t> plain_entry(const unsigned char* at, std::string_view& path) const;
  bool alike_next(IndexEntries& other, std::string_view after, std::string_view& path);
  void* data_ = nullptr;
  std::size_t size_ = 0;
  const unsigned char* at_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::uint32_t version_ = 0;
  std::uint32_t left_ = 0;
  std::string path_;
  bool failed_ = false;
};

// What differs between two versions of an index: every path with an entry
// made, dropped, or changed in id, mode, stage or flags, sorted, each once;
// `dropped` are those the later version holds no entry of at all. `later`
// is what `look_up_index` tells of the later version for these paths.
struct IndexChanges {
  std::vector<std::string> paths;
  std::set<std::string> dropped;
  IndexLookup later;
};

// None when either file cannot be read, or past `most` paths.
std::optional<IndexChanges> index_changes(const std::filesystem::path& before,
                                          const std::filesystem::path& now, std::size_t most);

// An index file that does not exist holds nothing; none when the file
// cannot be read or is of a form this does not read.
std::optional<IndexLookup> look_up_index(const std::filesystem::path& index,
                                         const std::set<std::string>& paths);

}  // namespace quorvel::git
