/*
 * Keeps one unjittered step in seconds, from which both the retry delay and the attempt's timeout
 * are derived.
 */
#include "backend_api/backoff.h"

#include <algorithm>

namespace morvalen::server_grpc {

std::chrono::milliseconds ConnectBackoff::NextDelay() {
  std::chrono::milliseconds delay = spread(current_s_);
  // Jitter never feeds back into the step: 1, 1.6, 2.56 and so on, capped at 120.
  current_s_ = std::min(current_s_ * kMultiplier, kMaxSeconds);
  return delay;
}

std::chrono::milliseconds ConnectBackoff::LocalFailureDelay() { return spread(kInitialSeconds); }

std::chrono::milliseconds ConnectBackoff::ConnectTimeout() const {
  // The floor holds until the seventh NextDelay, when the step reaches about 26.8 s.
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::max(current_s_, kMinConnectSeconds) * 1000));
}

std::chrono::milliseconds ConnectBackoff::spread(double seconds) {
  std::uniform_real_distribution<double> jitter(1.0 - kJitter, 1.0 + kJitter);
  // One second gives 800 to 1200 ms; the cap can stretch to 144 s.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * jitter(rng_) * 1000));
}

}  // namespace morvalen::server_grpc
