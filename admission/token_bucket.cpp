/*
 * Each Take either moves one atomic schedule forward by a token's interval, or leaves it untouched
 * and returns the time to try again.
 */
#include "admission/token_bucket.h"

#include <algorithm>

namespace morvalen::admission {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

int64_t sinceEpoch(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

TokenBucket::TokenBucket(uint32_t rate)
    : interval_ns_(kSecondNs / std::max<uint32_t>(rate, 1)),
      tolerance_ns_(interval_ns_ * (static_cast<int64_t>(std::max<uint32_t>(rate, 1)) - 1)) {}

std::optional<TimePoint> TokenBucket::Take(TimePoint now) {
  const int64_t now_ns = sinceEpoch(now);
  int64_t due = due_ns_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t from = std::max(due, now_ns);
    // At rate 20 the interval is 50 ms and the tolerance 950 ms: twenty takes at one instant pass,
    // and the next finds the schedule 1000 ms ahead and gets now plus 50 ms.
    if (from - now_ns > tolerance_ns_) {
      return TimePoint(std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(from - tolerance_ns_)));
    }
    // A failed exchange reloads `due`, so the next round decides afresh from the other thread's
    // value.
    if (due_ns_.compare_exchange_weak(due, from + interval_ns_, std::memory_order_relaxed)) {
      return std::nullopt;
    }
  }
}

}  // namespace morvalen::admission
