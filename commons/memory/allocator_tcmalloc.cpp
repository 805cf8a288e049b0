// tcmalloc through gperftools' MallocExtension, linked with the library itself. The C interface
// (malloc_extension_c.h) reaches neither the release rate nor the free-list sizes, so the class
// interface is used throughout.
#include <gperftools/malloc_extension.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commons/memory/allocator.h"

namespace morvalen::memory::allocator {

bool Present() { return true; }

size_t PageHeapFreeBytes() {
  size_t bytes = 0;
  if (!MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes)) {
    return 0;
  }
  return bytes;
}

void ReleaseToSystem(size_t bytes) { MallocExtension::instance()->ReleaseToSystem(bytes); }

void EmptyThisThreadCache() { MallocExtension::instance()->MarkThreadTemporarilyIdle(); }

// tcmalloc's own gradual release runs on whichever thread frees memory and returns the largest
// free span whole: after a spike, an I/O thread could hold the page heap's lock for a tenth of a
// second. While the free-memory task runs, it is the one that returns memory.
double SwapReleaseRate(double rate) {
  MallocExtension& ext = *MallocExtension::instance();
  const double old = ext.GetMemoryReleaseRate();
  ext.SetMemoryReleaseRate(rate);
  return old;
}

// tcmalloc keeps up to about 1 MiB of each size class in its transfer cache, in batches handed
// whole to the next thread that asks, and never releases them: after a spike, 1 MiB each of the
// sizes the message buffers grew through. Taking those blocks, then letting them go one at a time
// with this thread's cache emptied after each, sends each to its span instead (a batch of one is
// not kept), and a span that is then wholly free to the page heap, where the steps return it.
// Blocks the I/O threads freed meanwhile may be among them; that only costs them a refill.
void DrainTransferCache() {
  constexpr size_t kWorthIt = size_t{64} << 10;  // per size class
  std::vector<MallocExtension::FreeListInfo> lists;
  MallocExtension::instance()->GetFreeListSizes(&lists);
  std::vector<void*> blocks;
  for (const MallocExtension::FreeListInfo& list : lists) {
    if (std::strcmp(list.type, "tcmalloc.transfer") != 0 || list.total_bytes_free < kWorthIt) {
      continue;
    }
    for (size_t n = list.total_bytes_free / list.max_object_size; n > 0; --n) {
      blocks.push_back(std::malloc(list.max_object_size));
    }
  }
  for (void* block : blocks) {
    std::free(block);
    EmptyThisThreadCache();
  }
}

}  // namespace morvalen::memory::allocator
