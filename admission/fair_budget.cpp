#include "admission/fair_budget.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalen::admission {

namespace asio = boost::asio;

Waiter::Waiter(Executor executor) : timer_(std::move(executor)) {}

void Waiter::Grant() {
  granted_.store(true, std::memory_order_release);
  // Posted, never run inline: the waiter is on its own thread, and it only waits on the timer
  // after it queued, so the cancel cannot come before its wait.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

void Waiter::Abandon() {
  abandoned_ = true;
  timer_.cancel();
}

Task<void> Waiter::Sleep(TimePoint until) {
  if (until == TimePoint{}) {
    timer_.expires_at(TimePoint::max());
  } else {
    timer_.expires_at(until);
  }
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<bool> Waiter::SleepUntil(TimePoint at) {
  auto self = shared_from_this();
  // A cancel left over from an earlier grant may end a sleep early: sleep again.
  while (!abandoned_ && Clock::now() < at) co_await Sleep(at);
  co_return !abandoned_;
}

Task<bool> Waiter::Take(FairBudget& budget, uint64_t amount, TimePoint deadline) {
  auto self = shared_from_this();
  amount = budget.Clamp(amount);
  granted_.store(false, std::memory_order_relaxed);
  budget.enqueue(self, amount);
  while (!granted_.load(std::memory_order_acquire)) {
    const bool late = deadline != TimePoint{} && Clock::now() >= deadline;
    if (abandoned_ || late) {
      // Granted meanwhile: a late call may still go, an abandoned one gives it back.
      if (!budget.withdraw(this)) co_return false;
      if (!abandoned_) co_return true;
      budget.Give(amount);
      co_return false;
    }
    co_await Sleep(deadline);
  }
  if (!abandoned_) co_return true;
  budget.Give(amount);
  co_return false;
}

FairBudget::FairBudget(uint64_t limit) : limit_(std::max<uint64_t>(limit, 1)) {}

bool FairBudget::takeIfFits(uint64_t amount) {
  uint64_t used = used_.load();
  do {
    if (used + amount > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + amount));
  return true;
}

bool FairBudget::TryTake(uint64_t amount) {
  // Those waiting go first, or a stream of small amounts could starve a large one.
  if (waiting_.load() > 0) return false;
  return takeIfFits(Clamp(amount));
}

// With waiting_ and used_ sequentially consistent, a Give that finds nobody waiting and an enqueue
// that finds the amount in use cannot both miss each other: the waiter would then sleep with room
// free.
void FairBudget::Give(uint64_t amount) {
  used_.fetch_sub(amount);
  if (waiting_.load() == 0) return;
  std::lock_guard lock(mu_);
  grantLocked();
}

void FairBudget::enqueue(std::shared_ptr<Waiter> waiter, uint64_t amount) {
  std::lock_guard lock(mu_);
  queue_.push_back(Entry{std::move(waiter), amount});
  waiting_.fetch_add(1);
  grantLocked();
}

bool FairBudget::withdraw(const Waiter* waiter) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [waiter](const Entry& e) { return e.waiter.get() == waiter; });
  if (it == queue_.end()) return true;
  const bool head = it == queue_.begin();
  queue_.erase(it);
  waiting_.fetch_sub(1);
  // The head that leaves may have held back others that fit.
  if (head) grantLocked();
  return false;
}

void FairBudget::grantLocked() {
  while (!queue_.empty() && takeIfFits(queue_.front().amount)) {
    std::shared_ptr<Waiter> granted = std::move(queue_.front().waiter);
    queue_.pop_front();
    waiting_.fetch_sub(1);
    granted->Grant();
  }
}

}  // namespace morvalen::admission
