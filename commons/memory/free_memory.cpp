#include "commons/memory/free_memory.h"

#include <pthread.h>

#include <cstdlib>
#include <vector>

#include "commons/memory/allocator.h"

namespace morvalen::memory {

bool FreeMemoryReturner::Available() { return allocator::Present(); }

size_t FreeMemoryReturner::FreeBytes() { return allocator::PageHeapFreeBytes(); }

void FreeMemoryReturner::Start() {
  if (!Available() || thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  release_rate_ = allocator::SwapReleaseRate(0);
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
  if (release_rate_ >= 0) allocator::SwapReleaseRate(release_rate_);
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
      allocator::ReleaseToSystem(options_.step);
      running = wait(options_.pause);
    }
  }
  // By now the threads have emptied their caches into the shared lists.
  if (running) allocator::DrainTransferCache();
  // What is free still, left by the cutting, freed meanwhile or by the draining, goes in ordinary
  // steps.
  for (size_t i = 0; running && i < 16 && FreeBytes() > options_.keep; ++i) {
    allocator::ReleaseToSystem(options_.step);
    running = wait(options_.pause);
  }
  return running;
}

void FreeMemoryReturner::emptyThreadCaches() {
  for (const Post& post : threads_) post(&allocator::EmptyThisThreadCache);
}

bool FreeMemoryReturner::wait(std::chrono::microseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace morvalen::memory
