/*
 * Maps a git index read-only and decodes its entries in place, moving a cursor from the header
 * towards the trailing checksum. `IndexEntries::open` checks the header and `next` decodes one
 * entry per call. `index_changes` merges two such streams, using `pass_alike` to skip runs of
 * identical bytes, while `look_up_index` merges one stream with a sorted set. Both ask `failed`
 * after their loops, since `next` gives false for the end and for an unreadable entry alike, and
 * then discard what they gathered.
 */
#include "git/index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"

namespace quorvel::git {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kChecksumSize = 20;
// Times, device, inode, mode, owner, size, id and flags.
constexpr std::size_t kEntryFixedSize = 62;
constexpr std::uint16_t kAssumeValid = 0x8000;
constexpr std::uint16_t kExtended = 0x4000;
constexpr std::uint16_t kStageMask = 0x3000;
// Bits of the second flag word, there only when `kExtended` is set in the first; 0x4000 thus means
// a different thing in each word.
constexpr std::uint16_t kSkipWorktree = 0x4000;
constexpr std::uint16_t kIntentToAdd = 0x2000;

std::uint32_t big_endian_32(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         std::uint32_t{at[3]};
}

std::uint16_t big_endian_16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

// git's offset encoding of the version 4 path prefix.
std::optional<std::size_t> read_varint(const unsigned char*& at, const unsigned char* end) {
  if (at >= end) return std::nullopt;
  unsigned char byte = *at++;
  std::size_t value = byte & 127;
  while (byte & 128) {
    // Checked before the shift: a value up to SIZE_MAX >> 8, plus one, still fits after moving
    // seven bits.
    if (at >= end || value > (SIZE_MAX >> 8)) return std::nullopt;
    byte = *at++;
    // The added one makes longer encodings start where shorter ones end: the single byte 0x7f is
    // 127, and 0x80 0x00 gives ((0 + 1) << 7) | 0 = 128.
    value = ((value + 1) << 7) | (byte & 127);
  }
  return value;
}

bool is_rule_name(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name == ".gitignore" || name == ".gitattributes";
}

// The extensions after the entries; false at one that keeps entries
// elsewhere (a split index) or folds folders into one entry (sparse).
bool extensions_are_readable(const unsigned char* at, const unsigned char* end) {
  while (end - at >= 8) {
    const std::string_view signature(reinterpret_cast<const char*>(at), 4);
    if (signature == "link" || signature == "sdir") return false;
    const std::uint32_t size = big_endian_32(at + 4);
    if (static_cast<std::size_t>(end - at - 8) < size) return false;
    at += 8 + size;
  }
  return true;
}

}  // namespace

std::optional<IndexEntries> IndexEntries::open(const std::filesystem::path& index) {
  IndexEntries entries;
  UniqueFd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // The default object has no mapping and `left_` 0, so its first `next` gives false without
    // failing.
    if (errno == ENOENT) return entries;
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(info.st_size);
  // At least 32 bytes, so the header reads and the subtraction for `end_` stay inside the mapping.
  if (size < kHeaderSize + kChecksumSize) return std::nullopt;
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  // Handed over before the header is judged, so that the destructor unmaps it on the refusals
  // below.
  entries.data_ = data;
  entries.size_ = size;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (std::memcmp(bytes, "DIRC", 4) != 0) return std::nullopt;
  entries.version_ = big_endian_32(bytes + 4);
  if (entries.version_ < 2 || entries.version_ > 4) return std::nullopt;
  entries.left_ = big_endian_32(bytes + 8);
  entries.at_ = bytes + kHeaderSize;
  entries.end_ = bytes + size - kChecksumSize;
  return entries;
}

// The mapping keeps its address, so the cursors can be copied as they are. Clearing `data_` in the
// source leaves one owner to unmap it, and clearing `left_` keeps the source from reading through
// its old cursor.
IndexEntries::IndexEntries(IndexEntries&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(other.size_),
      at_(other.at_),
      end_(other.end_),
      version_(other.version_),
      left_(std::exchange(other.left_, 0)),
      path_(std::move(other.path_)),
      failed_(other.failed_) {}

IndexEntries::~IndexEntries() {
  if (data_) ::munmap(data_, size_);
}

bool IndexEntries::next(IndexedFile& file, std::string_view& path) {
  if (failed_) return false;
  if (left_ == 0) {
    // An index that never existed has nothing after its entries either.
    failed_ = data_ && !extensions_are_readable(at_, end_);
    return false;
  }
  // Assumed until the whole entry has been read: every early return below leaves it set, and later
  // calls then stop at the first check.
  failed_ = true;
  const unsigned char* const entry = at_;
  if (end_ - at_ < static_cast<std::ptrdiff_t>(kEntryFixedSize)) return false;
  file = IndexedFile();
  file.stat = {big_endian_32(entry),      big_endian_32(entry + 4),  big_endian_32(entry + 8),
               big_endian_32(entry + 12), big_endian_32(entry + 16), big_endian_32(entry + 20),
               big_endian_32(entry + 28), big_endian_32(entry + 32), big_endian_32(entry + 36)};
  file.mode = big_endian_32(entry + 24);
  std::memcpy(file.id.data(), entry + 40, file.id.size());
  const std::uint16_t flags = big_endian_16(entry + 60);
  file.assume_unchanged = flags & kAssumeValid;
  file.stage = (flags & kStageMask) >> 12;
  at_ += kEntryFixedSize;
  if (flags & kExtended) {
    if (version_ < 3 || end_ - at_ < 2) return false;
    const std::uint16_t more = big_endian_16(at_);
    file.skip_worktree = more & kSkipWorktree;
    file.intent_to_add = more & kIntentToAdd;
    at_ += 2;
  }
  const std::size_t fixed = static_cast<std::size_t>(at_ - entry);
  if (version_ == 4) {
    const auto strip = read_varint(at_, end_);
    // `path_` still holds the previous entry's path: after "src/a.cpp", a strip of 5 leaves
    // "src/", and the bytes "b.cpp" make it "src/b.cpp". A strip longer than that path is
    // malformed.
    if (!strip || *strip > path_.size()) return false;
    path_.resize(path_.size() - *strip);
  } else {
    path_.clear();
  }
  const auto* nul = static_cast<const unsigned char*>(std::memchr(at_, 0, end_ - at_));
  if (!nul) return false;
  const std::size_t length = static_cast<std::size_t>(nul - at_);
  path_.append(reinterpret_cast<const char*>(at_), length);
  if (version_ == 4) {
    at_ = nul + 1;
  } else {
    // Padded with one to eight NULs to a multiple of eight bytes.
    const std::size_t whole = (fixed + length + 8) & ~std::size_t{7};
    // With 62 fixed bytes, a path of 9 gives (62 + 9 + 8) & ~7 = 72, so one NUL, and a path of 10
    // gives 80, so eight.
    if (static_cast<std::size_t>(end_ - entry) < whole) return false;
    at_ = entry + whole;
  }
  // A folder's entry: a sparse index, whose files git reads itself.
  if ((file.mode & S_IFMT) == S_IFDIR) return false;
  --left_;
  failed_ = false;
  path = path_;
  return true;
}

// Measures the entry at `at` without moving the cursor. Version 4 is turned away because its paths
// build on the entry before; conflict stages, folders and malformed entries are left for `next` to
// decode or refuse.
std::optional<std::size_t> IndexEntries::plain_entry(const unsigned char* at,
                                                     std::string_view& path) const {
  if (version_ != 2 && version_ != 3) return std::nullopt;
  if (end_ - at < static_cast<std::ptrdiff_t>(kEntryFixedSize)) return std::nullopt;
  const std::uint16_t flags = big_endian_16(at + 60);
  if ((flags & kStageMask) != 0 || (big_endian_32(at + 24) & S_IFMT) == S_IFDIR)
    return std::nullopt;
  std::size_t fixed = kEntryFixedSize;
  if (flags & kExtended) {
    if (version_ < 3 || end_ - at < static_cast<std::ptrdiff_t>(fixed + 2)) return std::nullopt;
    fixed += 2;
  }
  const auto* name = at + fixed;
  const auto* nul = static_cast<const unsigned char*>(std::memchr(name, 0, end_ - name));
  if (!nul) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(nul - name);
  const std::size_t whole = (fixed + length + 8) & ~std::size_t{7};
  if (static_cast<std::size_t>(end_ - at) < whole) return std::nullopt;
  path = std::string_view(reinterpret_cast<const char*>(name), length);
  return whole;
}

// Moves both cursors over one entry or neither. Both entries are measured first, so `memcmp` runs
// over a length known to lie inside both files; it covers the stat fields too, so an entry that
// was only refreshed goes through `next`.
bool IndexEntries::alike_next(IndexEntries& other, std::string_view after, std::string_view& path) {
  if (failed_ || other.failed_ || left_ == 0 || other.left_ == 0 || version_ != other.version_)
    return false;
  std::string_view other_path;
  const auto size = plain_entry(at_, path);
  const auto other_size = other.plain_entry(other.at_, other_path);
  if (!size || size != other_size || path == after || std::memcmp(at_, other.at_, *size) != 0)
    return false;
  // A path whose entries go on is compared entry by entry.
  const auto repeats = [&path](const IndexEntries& entries, const unsigned char* following) {
    if (entries.left_ < 2 ||
        entries.end_ - following < static_cast<std::ptrdiff_t>(kEntryFixedSize))
      return false;
    const std::size_t fixed = kEntryFixedSize + (big_endian_16(following + 60) & kExtended ? 2 : 0);
    // No room for this path and its NUL before `end_`: true leaves the current entry to `next`
    // instead of reading past the end.
    if (static_cast<std::size_t>(entries.end_ - following) < fixed + path.size() + 1) return true;
    return std::memcmp(following + fixed, path.data(), path.size()) == 0 &&
           following[fixed + path.size()] == 0;
  };
  if (repeats(*this, at_ + *size) || repeats(other, other.at_ + *size)) return false;
  at_ += *size;
  other.at_ += *size;
  --left_;
  --other.left_;
  return true;
}

// Walks both files in step: an entry only in `before` gets a negative order, one only in `now` a
// positive one, a pair 0. Where "a" goes from stage 0 to stages 1, 2 and 3, the old entry is
// reported first and the new ones collect in `later`; "a" is listed once in `paths`, not in
// `dropped`, and its stage 1 entry is kept.
std::optional<IndexChanges> index_changes(const std::filesystem::path& before,
                                          const std::filesystem::path& now, std::size_t most) {
  auto old_entries = IndexEntries::open(before);
  auto new_entries = IndexEntries::open(now);
  if (!old_entries || !new_entries) return std::nullopt;
  IndexChanges changes;
  IndexedFile old_file, new_file;
  std::string_view old_path, new_path;
  bool more_old = old_entries->next(old_file, old_path);
  bool more_new = new_entries->next(new_file, new_path);
  std::string last_new_path;  // of the entry taken last from `now`
  std::string_view skipped_path;
  // The later entries of the path whose entries are being compared, kept
  // when it changed: all of a path's entries in both come before any of a
  // later path's.
  std::vector<IndexedFile> later;
  bool later_changed = false;
  const auto keep_later = [&] {
    if (later_changed && !later.empty()) {
      const auto kept = std::find_if(later.begin(), later.end(),
                                     [](const IndexedFile& file) { return file.stage == 0; });
      changes.later.found.emplace(last_new_path, kept == later.end() ? later.front() : *kept);
    }
    later.clear();
    later_changed = false;
  };
  const auto changed = [&](std::string_view path) {
    if (changes.paths.empty() || changes.paths.back() != path) changes.paths.emplace_back(path);
    if (path == last_new_path) later_changed = true;
  };
  const auto same = [](const IndexedFile& a, const IndexedFile& b) {
    // The stat fields are left out: an entry whose times alone were refreshed is no change. Path
    // and stage are already known to match.
    return a.id == b.id && a.mode == b.mode && a.assume_unchanged == b.assume_unchanged &&
           a.skip_worktree == b.skip_worktree && a.intent_to_add == b.intent_to_add;
  };
  // Both are in git's order: by path, then stage.
  while ((more_old || more_new) && changes.paths.size() <= most) {
    int order = !more_old ? 1 : !more_new ? -1 : old_path.compare(new_path);
    if (order == 0) order = old_file.stage - new_file.stage;
    if (order < 0) {
      changed(old_path);
      // Dropped only when `now` holds no entry of the path, neither the one taken last nor the one
      // waiting.
      if (old_path != last_new_path && (!more_new || old_path != new_path))
        changes.dropped.emplace(old_path);
      more_old = old_entries->next(old_file, old_path);
    } else {
      if (new_path != last_new_path) {
        keep_later();
        last_new_path.assign(new_path);
        // Its earlier entries only the older version held came first.
        later_changed = !changes.paths.empty() && changes.paths.back() == new_path;
        if (is_rule_name(new_path)) changes.later.rule_files.emplace_back(new_path);
      }
      later.push_back(new_file);
      if (order > 0) changed(new_path);
      if (order == 0 && !same(old_file, new_file)) changed(new_path);
      if (order == 0) {
        // Most entries are as they were: passed over unread, each a path
        // of its own.
        bool first = true;
        // Both cursors must stand just past the matching pair here, so this comes before either
        // `next`; with one of them moved on, the runs would no longer line up.
        const std::size_t passed =
            new_entries->pass_alike(*old_entries, last_new_path, [&](std::string_view path) {
              // The first path passed ends the group in `later`, which must be stored while
              // `last_new_path` still names it.
              if (std::exchange(first, false)) keep_later();
              if (is_rule_name(path)) changes.later.rule_files.emplace_back(path);
              skipped_path = path;
            });
        if (passed > 0) last_new_path.assign(skipped_path);
        more_old = old_entries->next(old_file, old_path);
      }
      more_new = new_entries->next(new_file, new_path);
    }
  }
  keep_later();
  // The loop stops at one path over `most`: with 2, a third path ends it and no partial answer is
  // given.
  if (changes.paths.size() > most || old_entries->failed() || new_entries->failed())
    return std::nullopt;
  return changes;
}

std::optional<IndexLookup> look_up_index(const std::filesystem::path& index,
                                         const std::set<std::string>& paths) {
  auto entries = IndexEntries::open(index);
  if (!entries) return std::nullopt;
  IndexLookup lookup;
  IndexedFile file;
  std::string_view path;
  // Entries come in git's order, the byte order `paths` is sorted by too,
  // so one walk of both finds them; an index out of that order is looked
  // up path by path from there on.
  auto wanted = paths.begin();
  std::string previous;
  bool in_order = true;
  while (entries->next(file, path)) {
    if (is_rule_name(path)) lookup.rule_files.emplace_back(path);
    if (in_order && path < std::string_view(previous)) in_order = false;
    if (in_order) {
      previous.assign(path);
      while (wanted != paths.end() && std::string_view(*wanted) < path) ++wanted;
      // `wanted` stays on a match so that the path's further stages match too. Once it runs out
      // the walk goes on, since rule files and malformed entries may still follow.
      if (wanted == paths.end() || std::string_view(*wanted) != path) continue;
    } else if (!paths.contains(std::string(path))) {
      continue;
    }
    auto [it, made] = lookup.found.try_emplace(std::string(path), file);
    if (!made && file.stage == 0) it->second = file;
  }
  if (entries->failed()) return std::nullopt;
  return lookup;
}

}  // namespace quorvel::git
