#include "platform/process/resident_code.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvel::process {
namespace {

struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

struct Segments {
  std::vector<Range> read_only;
  std::vector<Range> written;  // writable segments and the relocated read-only part
};

// The first object dl_iterate_phdr reports is the executable itself.
int first_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* segments = static_cast<Segments*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const Range range{info->dlpi_addr + header.p_vaddr,
                      info->dlpi_addr + header.p_vaddr + header.p_memsz};
    if (header.p_type == PT_GNU_RELRO || (header.p_type == PT_LOAD && (header.p_flags & PF_W)))
      segments->written.push_back(range);
    else if (header.p_type == PT_LOAD)
      segments->read_only.push_back(range);
  }
  return 1;
}

}  // namespace

std::size_t release_executable_pages() {
  Segments segments;
  dl_iterate_phdr(first_object, &segments);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::size_t released = 0;
  for (const Range& range : segments.read_only) {
    // Whole pages only, none that a written segment shares.
    std::uintptr_t begin = (range.begin + page - 1) / page * page;
    std::uintptr_t end = range.end / page * page;
    for (const Range& written : segments.written) {
      const std::uintptr_t from = written.begin / page * page;
      const std::uintptr_t to = (written.end + page - 1) / page * page;
      if (from < end && to > begin) {
        if (from <= begin) begin = std::min(end, to);
        else end = from;
      }
    }
    if (begin >= end) continue;
    // A private file mapping never written to: its pages come back from the
    // file as they were.
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0)
      released += end - begin;
  }
  return released;
}

}  // namespace quorvel::process
