#include "git/index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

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
    if (at >= end || value > (SIZE_MAX >> 8)) return std::nullopt;
    byte = *at++;
    value = ((value + 1) << 7) | (byte & 127);
  }
  return value;
}

struct Mapping {
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
};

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

std::optional<IndexLookup> look_up_index(const std::filesystem::path& index,
                                         const std::set<std::string>& paths) {
  UniqueFd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return IndexLookup{};
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size < kHeaderSize + kChecksumSize) return std::nullopt;
  Mapping mapping;
  mapping.data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapping.data == MAP_FAILED) return std::nullopt;
  mapping.size = size;
  const auto* data = static_cast<const unsigned char*>(mapping.data);
  const unsigned char* const end = data + size - kChecksumSize;
  if (std::memcmp(data, "DIRC", 4) != 0) return std::nullopt;
  const std::uint32_t version = big_endian_32(data + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = big_endian_32(data + 8);

  IndexLookup lookup;
  std::string path;
  const unsigned char* at = data + kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* const entry = at;
    if (end - at < static_cast<std::ptrdiff_t>(kEntryFixedSize)) return std::nullopt;
    IndexedFile file;
    file.mode = big_endian_32(entry + 24);
    std::memcpy(file.id.data(), entry + 40, file.id.size());
    const std::uint16_t flags = big_endian_16(entry + 60);
    file.assume_unchanged = flags & kAssumeValid;
    file.stage = (flags & kStageMask) >> 12;
    at += kEntryFixedSize;
    if (flags & kExtended) {
      if (version < 3 || end - at < 2) return std::nullopt;
      const std::uint16_t more = big_endian_16(at);
      file.skip_worktree = more & kSkipWorktree;
      file.intent_to_add = more & kIntentToAdd;
      at += 2;
    }
    const std::size_t fixed = static_cast<std::size_t>(at - entry);
    if (version == 4) {
      const auto strip = read_varint(at, end);
      if (!strip || *strip > path.size()) return std::nullopt;
      path.resize(path.size() - *strip);
    } else {
      path.clear();
    }
    const auto* nul = static_cast<const unsigned char*>(std::memchr(at, 0, end - at));
    if (!nul) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(nul - at);
    path.append(reinterpret_cast<const char*>(at), length);
    if (version == 4) {
      at = nul + 1;
    } else {
      // Padded with one to eight NULs to a multiple of eight bytes.
      const std::size_t whole = (fixed + length + 8) & ~std::size_t{7};
      if (static_cast<std::size_t>(end - entry) < whole) return std::nullopt;
      at = entry + whole;
    }
    // A folder's entry: a sparse index, whose files git reads itself.
    if ((file.mode & S_IFMT) == S_IFDIR) return std::nullopt;
    if (is_rule_name(path)) lookup.rule_files.push_back(path);
    if (paths.contains(path)) {
      auto [it, made] = lookup.found.try_emplace(path, file);
      if (!made && file.stage == 0) it->second = file;
    }
  }
  if (!extensions_are_readable(at, end)) return std::nullopt;
  return lookup;
}

}  // namespace quorvel::git
