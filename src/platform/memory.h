#pragma once
// Memory the C library keeps after large frees. Reading or writing a large
// document allocates and frees tens of megabytes at once; the allocator keeps
// most of it for later, so a process that did so once would keep that much
// more resident memory for good.

namespace corvane::platform {

// Hands the memory the allocator holds free back to the system: on Linux
// glibc's free pages (malloc_trim), on Windows the process heap's free blocks
// (HeapCompact). A walk over the heap: call it after such large work, not in
// a loop.
void ReleaseFreeMemory();

}  // namespace corvane::platform
