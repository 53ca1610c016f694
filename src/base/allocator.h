// The process's memory allocator settings. glibc gives every thread that
// allocates while the others hold their arenas an arena of its own, up to
// eight per core, and keeps what they freed for reuse; with a worker pool
// that grows to 512 threads, one burst of concurrent commands would leave
// the process holding gigabytes it no longer uses. Bounding the arenas, and
// handing free memory back once a burst is over, keeps the memory after a
// burst near where it was before.
//
// Call `bound_allocator_arenas` first thing in `main`, before any thread starts.
#pragma once

namespace quorvel {

inline constexpr int kAllocatorArenas = 4;

void bound_allocator_arenas(int arenas = kAllocatorArenas);

// Gives the free memory of every arena back to the system (slow: call it
// when a burst of work is over, not per allocation).
void release_free_memory();

}  // namespace quorvel
