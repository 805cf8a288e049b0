// grpc's connection back-off: the first retry after about a second, each next one 1.6 times
// later up to two minutes, every delay spread by up to a fifth either way; a connection attempt
// gets at least 20 seconds.
#pragma once

#include <chrono>
#include <random>

namespace morvalen::server_grpc {

class ConnectBackoff {
 public:
  // The delay before the next attempt after a failed one.
  std::chrono::milliseconds NextDelay();
  // How long the next attempt may take.
  std::chrono::milliseconds ConnectTimeout() const;
  void Reset() { current_s_ = kInitialSeconds; }

  static constexpr double kInitialSeconds = 1.0;
  static constexpr double kMultiplier = 1.6;
  static constexpr double kJitter = 0.2;
  static constexpr double kMaxSeconds = 120.0;
  static constexpr double kMinConnectSeconds = 20.0;

 private:
  double current_s_ = kInitialSeconds;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace morvalen::server_grpc
