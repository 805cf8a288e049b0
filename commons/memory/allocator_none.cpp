// The allocator is not tcmalloc (the system allocator, or a sanitizer's own): nothing to ask.
#include "commons/memory/allocator.h"

namespace morvalen::memory::allocator {

bool Present() { return false; }
size_t PageHeapFreeBytes() { return 0; }
void ReleaseToSystem(size_t) {}
void EmptyThisThreadCache() {}
double SwapReleaseRate(double) { return -1; }
void DrainTransferCache() {}

}  // namespace morvalen::memory::allocator
