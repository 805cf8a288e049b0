// grpc's connection back-off: the first retry after about a second, each next one 1.6 times
// later up to two minutes, every delay spread by up to a fifth either way; a connection attempt
// gets at least 20 seconds. A failure that is not the backend's (this process out of descriptors
// or memory) waits only the first step and does not make the next wait longer: the backend may
// well be there the moment the process has breathed.
//
// Thread-safety: none; each transport has its own.
#pragma once

#include <chrono>
#include <random>

namespace morvalen::server_grpc {

class ConnectBackoff {
 public:
  // The delay before the next attempt after one the backend (or the way to it) failed.
  std::chrono::milliseconds NextDelay();
  // The delay before the next attempt after one that failed for want of local resources.
  std::chrono::milliseconds LocalFailureDelay();
  // How long the next attempt may take.
  std::chrono::milliseconds ConnectTimeout() const;
  void Reset() { current_s_ = kInitialSeconds; }

  static constexpr double kInitialSeconds = 1.0;
  static constexpr double kMultiplier = 1.6;
  static constexpr double kJitter = 0.2;
  static constexpr double kMaxSeconds = 120.0;
  static constexpr double kMinConnectSeconds = 20.0;

 private:
  std::chrono::milliseconds spread(double seconds);

  double current_s_ = kInitialSeconds;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace morvalen::server_grpc
