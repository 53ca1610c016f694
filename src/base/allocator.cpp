#include "base/allocator.h"

#include <malloc.h>

namespace quorvel {

void bound_allocator_arenas(int arenas) {
  mallopt(M_ARENA_MAX, arenas);
  // Setting either threshold turns glibc's adjustment of both off.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorThreshold));
}

void release_free_memory() { malloc_trim(0); }

}  // namespace quorvel
