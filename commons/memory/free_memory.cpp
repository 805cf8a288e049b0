#include "commons/memory/free_memory.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/malloc_extension_c.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <vector>

// The gateway links tcmalloc, test and sanitizer builds do not: the allocator is asked only when
// it is there.
#pragma weak MallocExtension_GetNumericProperty
#pragma weak MallocExtension_ReleaseToSystem
#pragma weak MallocExtension_MarkThreadTemporarilyIdle

namespace morvalen::memory {
namespace {

// tcmalloc's own gradual release, which the C interface does not reach. It runs on whichever
// thread frees memory and returns the largest free span whole: after a spike, an I/O thread could
// hold the page heap's lock for a tenth of a second. While the returner runs, it is the one that
// returns memory.
MallocExtension* mallocExtension() {
  using Instance = MallocExtension* (*)();
  auto instance =
      reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance ? instance() : nullptr;
}

// Virtual calls into tcmalloc: this file is built without UBSan's vptr check, which would need
// tcmalloc's type information, and sanitizer builds link no tcmalloc (nor reach these calls).
double swapReleaseRate(MallocExtension& ext, double rate) {
  const double old = ext.GetMemoryReleaseRate();
  ext.SetMemoryReleaseRate(rate);
  return old;
}

// Runs on the thread whose cache it empties. The cache keeps its structures, so the thread's next
// allocations only refill it from the shared lists.
void emptyOwnThreadCache() {
  if (MallocExtension_MarkThreadTemporarilyIdle != nullptr) {
    MallocExtension_MarkThreadTemporarilyIdle();
  }
}

// tcmalloc keeps up to about 1 MiB of each size class in its transfer cache, in batches handed
// whole to the next thread that asks, and never releases them: after a spike, 1 MiB each of the
// sizes the message buffers grew through. Taking those blocks, then letting them go one at a time
// with this thread's cache emptied after each, sends each to its span instead (a batch of one is
// not kept), and a span that is then wholly free to the page heap, where the steps return it.
// Blocks the I/O threads freed meanwhile may be among them; that only costs them a refill.
void drainTransferCache(MallocExtension& ext) {
  constexpr size_t kWorthIt = size_t{64} << 10;  // per size class
  std::vector<MallocExtension::FreeListInfo> lists;
  ext.GetFreeListSizes(&lists);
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
    emptyOwnThreadCache();
  }
}

}  // namespace

bool FreeMemoryReturner::Available() {
  return MallocExtension_GetNumericProperty != nullptr &&
         MallocExtension_ReleaseToSystem != nullptr;
}

size_t FreeMemoryReturner::FreeBytes() {
  size_t bytes = 0;
  if (!Available() || !MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes)) {
    return 0;
  }
  return bytes;
}

void FreeMemoryReturner::Start() {
  if (!Available() || thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  if (MallocExtension* ext = mallocExtension()) release_rate_ = swapReleaseRate(*ext, 0);
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "free-memory");
}

void FreeMemoryReturner::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (MallocExtension* ext = mallocExtension(); ext && release_rate_ >= 0) {
    swapReleaseRate(*ext, release_rate_);
  }
}

void FreeMemoryReturner::run() {
  while (wait(options_.period)) {
    if (!returnFree()) return;
  }
}

// tcmalloc releases whole free spans, each under the page heap's lock, and after a spike the
// freed blocks have merged into spans of up to the whole spike: released as they are, one such
// span held the lock for 300 ms. So the free spans are first cut into blocks of one step, by
// taking them, and then each block is let go and at once returned on its own. Taking them touches
// no page: a block of resident free pages stays resident, and one that tcmalloc finds among pages
// returned earlier costs nothing until it is returned again. I/O threads freeing meanwhile may
// keep the free bytes up: the blocks taken are bounded by twice what was free at the start.
bool FreeMemoryReturner::returnFree() {
  const size_t free = FreeBytes();
  if (free <= options_.keep) return true;
  // The caches emptied now give their blocks back while the steps below run; what of that
  // reaches the page heap goes with the last steps, or at the next look.
  emptyThreadCaches();
  const size_t want = (free - options_.keep) / options_.step + 1;
  std::vector<void*> blocks;
  blocks.reserve(2 * want);
  // A few blocks at a time, then the lock is left to the others a while: taken back to back, it
  // would be held for them as long as the cutting takes.
  constexpr size_t kBatch = 8;
  bool running = true;
  while (running && blocks.size() < 2 * want && FreeBytes() > options_.keep) {
    for (size_t i = 0; i < kBatch && blocks.size() < 2 * want; ++i) {
      void* block = std::malloc(options_.step);
      if (block == nullptr) break;
      blocks.push_back(block);
    }
    running = wait(options_.pause);
  }
  for (void* block : blocks) {
    std::free(block);
    if (running) {
      MallocExtension_ReleaseToSystem(options_.step);
      running = wait(options_.pause);
    }
  }
  // By now the threads have emptied their caches into the shared lists.
  if (MallocExtension* ext = mallocExtension(); running && ext) drainTransferCache(*ext);
  // What is free still, left by the cutting, freed meanwhile or by the draining, goes in ordinary
  // steps.
  for (size_t i = 0; running && i < 16 && FreeBytes() > options_.keep; ++i) {
    MallocExtension_ReleaseToSystem(options_.step);
    running = wait(options_.pause);
  }
  return running;
}

void FreeMemoryReturner::emptyThreadCaches() {
  for (const Post& post : threads_) post(&emptyOwnThreadCache);
}

bool FreeMemoryReturner::wait(std::chrono::microseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace morvalen::memory
