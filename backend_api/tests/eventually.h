// Polling for a condition that another thread makes true, for tests.
#pragma once

#include <chrono>
#include <thread>

namespace morvalen::server_grpc::testing {

// Whether `done` holds within `limit`, asked every 10 ms.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace morvalen::server_grpc::testing
