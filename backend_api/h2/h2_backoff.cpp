/*
 * Derives both the wait after a failure and the next attempt's time limit from one growing value,
 * current_s_.
 */
#include "backend_api/h2/h2_backoff.h"

#include <algorithm>

namespace morvalen::server_grpc {

std::chrono::milliseconds ConnectBackoff::NextDelay() {
  std::uniform_real_distribution<double> spread(1.0 - kJitter, 1.0 + kJitter);
  // The jitter never feeds back into the growth: the base runs 1, 1.6, 2.56 seconds.
  double delay_s = current_s_ * spread(rng_);
  current_s_ = std::min(current_s_ * kMultiplier, kMaxSeconds);
  return std::chrono::milliseconds(static_cast<int64_t>(delay_s * 1000));
}

std::chrono::milliseconds ConnectBackoff::ConnectTimeout() const {
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::max(current_s_, kMinConnectSeconds) * 1000));
}

}  // namespace morvalen::server_grpc
