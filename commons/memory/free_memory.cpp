#include "commons/memory/free_memory.h"

#include <gperftools/malloc_extension_c.h>
#include <pthread.h>

#include <cstdlib>
#include <vector>

// The gateway links tcmalloc, test and sanitizer builds do not: the allocator is asked only when
// it is there.
#pragma weak MallocExtension_GetNumericProperty
#pragma weak MallocExtension_ReleaseToSystem

namespace morvalen::memory {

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
}

void FreeMemoryReturner::run() {
  while (wait(options_.period)) {
    if (!returnFree()) return;
  }
}

// tcmalloc releases whole free spans, each under the page heap's lock, and after a spike the
// freed blocks have merged into spans of up to the whole spike: released as they are, one such
// span held the lock for 300 ms. So the free spans are first cut into blocks of one step, by
// taking them (resident pages already, nothing new is touched), and then each block is let go and
// at once returned on its own. A block that does not lower the free bytes came from pages
// returned before: it goes back at once and the cutting stops there.
bool FreeMemoryReturner::returnFree() {
  const size_t free = FreeBytes();
  if (free <= options_.keep) return true;
  std::vector<void*> blocks;
  blocks.reserve((free - options_.keep) / options_.step + 1);
  for (size_t before = free; before > options_.keep && blocks.size() < blocks.capacity();) {
    void* block = std::malloc(options_.step);
    if (block == nullptr) break;
    const size_t after = FreeBytes();
    if (after + options_.step / 2 > before) {
      std::free(block);
      break;
    }
    blocks.push_back(block);
    before = after;
  }
  bool running = true;
  for (void* block : blocks) {
    std::free(block);
    if (running) {
      MallocExtension_ReleaseToSystem(options_.step);
      running = wait(options_.pause);
    }
  }
  // What is free still, left by the cutting or freed meanwhile, goes in ordinary steps.
  for (size_t i = 0; running && i < 16 && FreeBytes() > options_.keep; ++i) {
    MallocExtension_ReleaseToSystem(options_.step);
    running = wait(options_.pause);
  }
  return running;
}

bool FreeMemoryReturner::wait(std::chrono::microseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace morvalen::memory
