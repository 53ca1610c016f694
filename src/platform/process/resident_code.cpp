#include "platform/process/resident_code.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/unique_fd.h"

namespace quorvel::process {
namespace {

constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kSwapped = std::uint64_t{1} << 62;
constexpr std::uint64_t kFilePage = std::uint64_t{1} << 61;
// Entries of /proc/self/pagemap read at a time (32 KiB).
constexpr std::size_t kEntriesAtOnce = 4096;

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The private, read-only mappings of files.
std::vector<Mapping> read_only_file_mappings() {
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (perms.size() != 4 || perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p') continue;
    if (!path.starts_with('/')) continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    mappings.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                        std::stoull(range.substr(dash + 1), nullptr, 16)});
  }
  return mappings;
}

// Only a page the file can give back as it is: mapped from the page cache,
// or not in memory at all (not swapped out either).
bool file_contents(std::uint64_t entry) {
  if (entry & kPresent) return (entry & kFilePage) != 0;
  return (entry & kSwapped) == 0;
}

bool release(std::uintptr_t begin, std::uintptr_t end) {
  return begin < end && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0;
}

}  // namespace

std::size_t release_read_only_file_pages() {
  UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (pagemap.get() < 0) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::size_t released = 0;
  std::vector<std::uint64_t> entries(kEntriesAtOnce);
  for (const Mapping& mapping : read_only_file_mappings()) {
    // Runs of releasable pages, each ended by a page that is kept or by a
    // part of the map that could not be read.
    std::uintptr_t run = mapping.begin;
    for (std::uintptr_t at = mapping.begin; at < mapping.end;) {
      const std::size_t count = std::min<std::size_t>(kEntriesAtOnce, (mapping.end - at) / page);
      const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint64_t));
      if (::pread(pagemap.get(), entries.data(), bytes,
                  static_cast<off_t>(at / page * sizeof(std::uint64_t))) != bytes) {
        if (release(run, at)) released += at - run;
        run = mapping.end;
        break;
      }
      for (std::size_t i = 0; i < count; ++i, at += page) {
        if (file_contents(entries[i])) continue;
        if (release(run, at)) released += at - run;
        run = at + page;
      }
    }
    if (release(run, mapping.end)) released += mapping.end - run;
  }
  return released;
}

}  // namespace quorvel::process
