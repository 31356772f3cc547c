#pragma once
// Giving freed memory back to the system. The allocator keeps what a large parse freed (the
// many small blocks of a tree, the room of a long line) for later use; after a peer's long line
// that can be hundreds of megabytes nobody uses again.

#include <cstddef>

namespace orbilane {

// Lines at least this long are followed by releaseFreedMemorySoon().
inline constexpr std::size_t kReleaseMemoryAfterLineBytes = 1024 * 1024;

// Returns the free pages of every heap to the system, now (glibc's malloc_trim).
void releaseFreedMemory();

// releaseFreedMemory() on the main queue, after what is queued there (so after the packets
// already handed to it are handled and freed). Any thread; while one is pending, further
// calls add nothing.
void releaseFreedMemorySoon();

}  // namespace orbilane
