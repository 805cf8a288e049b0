// What the free-memory task asks of the allocator, in its own terms. With tcmalloc chosen at
// configure time (MORVALEN_ALLOCATOR=tcmalloc, no sanitizer) these go to gperftools' public
// MallocExtension interface (allocator_tcmalloc.cpp); otherwise each does nothing
// (allocator_none.cpp), and Present says so.
//
// Thread-safety: every function may be called from any thread; tcmalloc synchronizes them.
#pragma once

#include <cstddef>

namespace morvalen::memory::allocator {

// Whether the process allocates with tcmalloc, whose page heap can be asked.
bool Present();
// The free bytes the page heap holds now, mapped and resident; 0 without tcmalloc.
size_t PageHeapFreeBytes();
// Returns at least `bytes` of the page heap's free memory to the system, if it holds that much.
void ReleaseToSystem(size_t bytes);
// Empties the calling thread's cache into the shared lists. The cache keeps its structures, so
// the thread's next allocations only refill it.
void EmptyThisThreadCache();
// Sets tcmalloc's own gradual release rate and returns the one before; -1 without tcmalloc.
double SwapReleaseRate(double rate);
// Sends the blocks that tcmalloc's transfer cache keeps for good back to their spans.
void DrainTransferCache();

}  // namespace morvalen::memory::allocator
