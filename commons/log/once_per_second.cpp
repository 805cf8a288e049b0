#include "commons/log/once_per_second.h"

namespace morvalen::log {

bool OncePerSecond::Admit(Clock::time_point now) {
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = last_ns_.load(std::memory_order_relaxed);
  constexpr int64_t kSecondNs = 1'000'000'000;
  if (last != 0 && now_ns - last < kSecondNs) return false;
  // Of the threads that find the second over, the one that moves it on writes the entry.
  return last_ns_.compare_exchange_strong(last, now_ns == 0 ? 1 : now_ns,
                                          std::memory_order_relaxed);
}

}  // namespace morvalen::log
