/*
 * Measures the process's resident memory and turns it into a flag that any thread can read. Start
 * takes one sample on the caller's thread before launching the loop, so the verdict is current
 * when it returns; after that only the loop samples. Stop wakes the loop and joins it.
 */
#include "admission/memory_guard.h"

#include <unistd.h>

#include <cstdio>

#include "commons/log/log.h"

namespace morvalen::admission {

uint64_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  // statm counts pages: 25600 resident pages of 4096 bytes make 100 MiB.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

MemoryGuard::MemoryGuard(uint64_t limitBytes, ReadResident read, std::chrono::milliseconds period)
    : limit_(limitBytes), resume_(limitBytes / 10 * 9), read_(std::move(read)), period_(period) {}

MemoryGuard::~MemoryGuard() { Stop(); }

// Two thresholds keep the flag from flapping: with a limit of 100 MiB it sets at 101, holds at 95
// and clears at 89.
void MemoryGuard::Sample() {
  const uint64_t resident = read_();
  const bool was = Overloaded();
  const bool now = was ? resident >= resume_ : resident > limit_;
  if (now == was) return;
  overloaded_.store(now, std::memory_order_relaxed);
  // A change of state, at most a few times a second: never with the request rate.
  log::Printf("Memory guard: %s (resident %llu MiB, limit %llu MiB)",
              now ? "overloaded" : "back to normal",
              static_cast<unsigned long long>(resident / kMiB),
              static_cast<unsigned long long>(limit_ / kMiB));
}

void MemoryGuard::Start() {
  if (thread_.joinable()) return;
  Sample();
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_.wait_for(lock, period_, [this] { return stopping_; })) {
      // Unlocked while sampling, so Stop can set the flag meanwhile; the predicate sees it before
      // the next wait.
      lock.unlock();
      Sample();
      lock.lock();
    }
  });
}

void MemoryGuard::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

}  // namespace morvalen::admission
