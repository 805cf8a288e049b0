// FairBudget: a process-wide amount (bytes in flight, backend calls) that holders take and give
// back. Taking is all or nothing, and those who cannot take wait in arrival order, so a large
// amount is never starved by small ones and no holder waits while holding a part.
//
//   FairBudget calls(4);
//   if (!calls.TryTake(1)) {
//     auto waiter = std::make_shared<Waiter>(executor);
//     if (!co_await waiter->Take(calls, 1, deadline)) ...timed out...
//   }
//   ...
//   calls.Give(1);
//
// When nobody waits, TryTake is one load and one compare-and-swap, Give one subtraction and one
// load.
//
// Thread-safety: every operation may run on any thread; a Waiter's own calls run on its executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "commons/async.h"

namespace morvalen::admission {

class FairBudget;

// One waiter of one connection or call: a timer on its executor that a grant, its deadline or its
// abandonment ends. A connection keeps one for all its waits, so waiting makes no timer each time.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(Executor executor);

  // Waits in `budget`'s queue for `amount` (at most its limit) until granted, `deadline`
  // (TimePoint{}: none) or Abandon: true when it was granted (then the caller holds it).
  Task<bool> Take(FairBudget& budget, uint64_t amount, TimePoint deadline);
  // Waits until `at`: false when abandoned first.
  Task<bool> SleepUntil(TimePoint at);
  // On the executor: ends the wait in progress, and every later one, with false.
  void Abandon();
  bool abandoned() const { return abandoned_; }

 private:
  friend class FairBudget;
  // Any thread: the budget granted the amount.
  void Grant();
  Task<void> Sleep(TimePoint until);

  boost::asio::steady_timer timer_;
  std::atomic<bool> granted_{false};
  bool abandoned_ = false;
};

class FairBudget {
 public:
  // `limit` > 0.
  explicit FairBudget(uint64_t limit);

  uint64_t limit() const { return limit_; }
  // What a holder takes for `amount`: at most the whole budget, which it then waits for.
  uint64_t Clamp(uint64_t amount) const { return amount < limit_ ? amount : limit_; }
  // Takes `amount` (clamped) when nobody waits and it fits.
  bool TryTake(uint64_t amount);
  void Give(uint64_t amount);

  uint64_t InUse() const { return used_.load(std::memory_order_relaxed); }
  uint64_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  friend class Waiter;
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    uint64_t amount;
  };
  bool takeIfFits(uint64_t amount);
  void enqueue(std::shared_ptr<Waiter> waiter, uint64_t amount);
  // True when `waiter` was granted after all (it then holds its amount), false when it was
  // taken out of the queue.
  bool withdraw(const Waiter* waiter);
  // Under mu_: grants the waiters at the head for as long as they fit.
  void grantLocked();

  const uint64_t limit_;
  // Apart, so that taking and giving (which write used_) do not move the line that every TryTake
  // and Give reads waiting_ from.
  alignas(64) std::atomic<uint64_t> used_{0};
  alignas(64) std::atomic<uint64_t> waiting_{0};
  std::mutex mu_;
  std::deque<Entry> queue_;  // guarded by mu_
};

}  // namespace morvalen::admission
