// TokenBucket: `rate` tokens a second, at most `rate` of them saved up (the burst), kept as the
// time at which the bucket would be full again (a cell-rate schedule), so that taking a token is
// one compare-and-swap on one word and no timer runs.
//
//   TokenBucket handshakes(20);
//   if (auto due = handshakes.Take(Clock::now())) ...refuse, or wait until *due...
//
// Thread-safety: Take may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "commons/async.h"

namespace morvalen::admission {

class TokenBucket {
 public:
  // `rate` > 0.
  explicit TokenBucket(uint32_t rate);

  // Takes a token at `now`: nullopt when one was there, else the time the next one is due.
  std::optional<TimePoint> Take(TimePoint now);

 private:
  int64_t interval_ns_;             // between two tokens
  int64_t tolerance_ns_;            // how far ahead of now the schedule may run: the burst less one
  std::atomic<int64_t> due_ns_{0};  // when the last token taken would have been due at the rate
};

}  // namespace morvalen::admission
