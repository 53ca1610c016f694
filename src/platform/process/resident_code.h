// The process's read-only file pages out of its resident set: the code and
// read-only data of the executable and of its libraries. Starting the
// program runs much code that a settled process never runs again (static
// set-up, the areas' registrations, the first page and its assets), and the
// kernel maps a block of pages around each one touched; they stay resident
// after their last use. Releasing them unmaps them from this process only:
// the page cache keeps them and the next touch maps them again, so what runs
// later comes back alone. A page that holds anything but the file's own
// contents (a relocated one, one written before it was made read-only) is
// kept, as are writable mappings.
//
// Threads: any; other threads may run the code being released.
#pragma once

#include <cstddef>

namespace quorvel::process {

// Releases what it can; answers how many bytes of address range were
// released (0 when /proc/self/pagemap cannot be read: nothing is then).
std::size_t release_read_only_file_pages();

}  // namespace quorvel::process
