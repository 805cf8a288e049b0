#include "commons/memory/free_memory.h"

#include <gperftools/malloc_extension_c.h>
#include <pthread.h>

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

// tcmalloc releases whole free spans, so one step may return more than asked; it counts the
// excess against the next steps, which then return nothing. The steps of one round are bounded by
// what was free at its start, so such a round ends all the same.
bool FreeMemoryReturner::returnFree() {
  const size_t free = FreeBytes();
  if (free <= options_.keep) return true;
  const size_t steps = (free - options_.keep) / options_.step + 1;
  for (size_t i = 0; i < steps && FreeBytes() > options_.keep; ++i) {
    MallocExtension_ReleaseToSystem(options_.step);
    if (!wait(options_.pause)) return false;
  }
  return true;
}

bool FreeMemoryReturner::wait(std::chrono::microseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace morvalen::memory
