// The process's memory allocator settings. glibc gives every thread that
// allocates while the others hold their arenas an arena of its own, up to
// eight per core, and keeps what they freed for reuse; with a worker pool
// that grows to 512 threads, one burst of concurrent commands would leave
// the process holding gigabytes it no longer uses. Bounding the arenas, and
// handing free memory back once a burst is over, keeps the memory after a
// burst near where it was before.
//
// glibc also raises its mmap threshold to the size of every large block
// freed (up to 32 MiB) and its trim threshold to twice that, so after one
// large buffer (a History walk of a long history, a big git output) the
// buffers of that size stay in the arenas, and free memory up to twice that
// stays at each heap's top: a core kept open for days then grows with its
// calls. Fixed thresholds keep large blocks mapped on their own and the
// heaps trimmed.
//
// Call `bound_allocator_arenas` first thing in `main`, before any thread starts.
#pragma once

#include <cstddef>

namespace quorvel {

inline constexpr int kAllocatorArenas = 4;
// Blocks of this size or more are mapped on their own, and a heap keeps at
// most this much free memory at its top.
inline constexpr std::size_t kAllocatorThreshold = 128 * 1024;

// Bounds the arenas and fixes the mmap and trim thresholds.
void bound_allocator_arenas(int arenas = kAllocatorArenas);

// Gives the free memory of every arena back to the system (slow: call it
// when a burst of work is over, not per allocation).
void release_free_memory();

}  // namespace quorvel
