#include "websocket/memory_release.h"

#include <malloc.h>

#include <atomic>

// tcmalloc's entry point, present only when the program links tcmalloc: the library leaves the
// choice of allocator to the program, so it is looked up weakly rather than linked by name.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace morvalen::websocket {
namespace {

void ReleaseOnce() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

// Requests not yet served. The caller that raises it from zero releases, and goes on releasing
// as long as requests came in meanwhile; the others return at once.
std::atomic<int> pending_releases{0};

}  // namespace

void ReleaseFreeMemory() {
  if (pending_releases.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  int served = 0;
  do {
    served = pending_releases.load(std::memory_order_acquire);
    ReleaseOnce();
  } while (pending_releases.fetch_sub(served, std::memory_order_acq_rel) != served);
}

}  // namespace morvalen::websocket
