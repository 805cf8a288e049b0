// OncePerSecond: lets one log entry through per second, so that an entry written for something
// the load makes happen (a client made under concurrent requests) cannot grow the log with the
// request rate. The first event after a quiet second is let through, those within a second of it
// are not.
//
// Thread-safety: Admit may be called from any thread; it takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvalen::log {

class OncePerSecond {
 public:
  using Clock = std::chrono::steady_clock;

  // True when the caller is to write its entry.
  bool Admit(Clock::time_point now = Clock::now());

 private:
  std::atomic<int64_t> last_ns_{0};  // since the clock's epoch; 0: nothing let through yet
};

}  // namespace morvalen::log
