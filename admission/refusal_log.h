// RefusalLog: the log entry of one kind of refusal, written at most once a second with the number
// of refusals since the entry before, so that a storm of refusals cannot grow the log with it.
//
// Thread-safety: Refused may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "commons/log/once_per_second.h"

namespace morvalen::admission {

class RefusalLog {
 public:
  // `what` begins the entry: "Upgrade refused: too many connections".
  explicit RefusalLog(std::string what) : what_(std::move(what)) {}
  void Refused();

 private:
  const std::string what_;
  std::atomic<uint64_t> unlogged_{0};
  log::OncePerSecond once_;
};

}  // namespace morvalen::admission
