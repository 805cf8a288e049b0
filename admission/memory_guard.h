// MemoryGuard: the last line of defence against running out of memory. A thread of its own reads
// the process's resident memory a few times a second; while it is above the limit the guard is
// overloaded (upgrades are refused, /readyz is not ready), until it is back below 90 % of it.
// Readers see one relaxed atomic load.
//
//   MemoryGuard guard(512 * kMiB);
//   guard.Start();
//   if (guard.Overloaded()) ...refuse...
//   guard.Stop();
//
// Thread-safety: Start and Stop from the owner's thread; Overloaded from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace morvalen::admission {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// The process's resident memory in bytes, from /proc/self/statm; 0 when it cannot be read.
uint64_t ResidentBytes();

class MemoryGuard {
 public:
  using ReadResident = std::function<uint64_t()>;
  explicit MemoryGuard(uint64_t limitBytes, ReadResident read = ResidentBytes,
                       std::chrono::milliseconds period = std::chrono::milliseconds(100));
  ~MemoryGuard();
  MemoryGuard(const MemoryGuard&) = delete;
  MemoryGuard& operator=(const MemoryGuard&) = delete;

  // Samples once at once, then on the guard's thread every period.
  void Start();
  void Stop();

  bool Overloaded() const { return overloaded_.load(std::memory_order_relaxed); }
  // One reading and its verdict; the thread calls it, and tests that drive the guard themselves.
  void Sample();

 private:
  const uint64_t limit_;
  const uint64_t resume_;  // 90 % of the limit
  const ReadResident read_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> overloaded_{false};
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace morvalen::admission
