#pragma once
// The process's heap.
namespace brivo::platform {

// Gives the memory freed so far back to the system where the allocator
// keeps it (a delay lowered from minutes to nothing frees hundreds of
// megabytes at once). Linux: malloc_trim. Windows: _heapmin. Costs a walk of
// the heap: for after a large release, not for every free.
void releaseFreedMemory();

}  // namespace brivo::platform
