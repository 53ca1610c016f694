#include "base/allocator.h"

#include <malloc.h>

namespace quorvel {

void bound_allocator_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void release_free_memory() { malloc_trim(0); }

}  // namespace quorvel
