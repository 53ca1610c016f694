// The executable's code and read-only data out of the process's resident
// set. Starting the program runs much code that a settled process never runs
// again (static set-up, the areas' registrations, the first page's assets);
// the pages stay mapped, and resident, after their last use. Releasing them
// unmaps them from this process only: the kernel keeps them in its page
// cache and maps them again on the next touch, so what runs later comes
// back alone. Writable pages (data, relocated read-only data) are kept.
//
// Threads: any; other threads may run the code being released.
#pragma once

#include <cstddef>

namespace quorvel::process {

// Releases the executable's read-only and code pages; answers how many bytes
// of address range were released (0 when the kernel refused).
std::size_t release_executable_pages();

}  // namespace quorvel::process
