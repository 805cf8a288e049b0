/*
 * The lock is a flag plus a doubly linked queue of waiters, each living in the frame of its
 * suspended Lock call. Release and Shutdown take a waiter off the queue, write its status and set
 * woken, then cancel its timer; the resumed Lock reads those two fields to choose its Guard. A
 * waiter whose wait ends in another way takes itself off the queue.
 */
#include "commons/async_mutex.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalen {

AsyncMutex::Guard AsyncMutex::TryLock() {
  if (shut_down_) return Guard(nullptr, Status::kShutDown);
  if (locked_) return Guard(nullptr, Status::kTimedOut);
  locked_ = true;
  return Guard(this, Status::kGranted);
}

Task<AsyncMutex::Guard> AsyncMutex::Lock(TimePoint deadline) {
  if (shut_down_) co_return Guard(nullptr, Status::kShutDown);
  if (!locked_) {
    locked_ = true;
    co_return Guard(this, Status::kGranted);
  }
  // Tested only after the free case, so a lock that is free is granted even when the deadline has
  // already passed.
  if (deadline != TimePoint{} && deadline <= Clock::now()) {
    co_return Guard(nullptr, Status::kTimedOut);
  }

  // The waiter's own timer is both its deadline and its wake-up call: Release cancels it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline == TimePoint{} ? TimePoint::max() : deadline);
  Waiter waiter{&timer};
  Enqueue(&waiter);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // A grant decided before the timer's completion ran still stands.
  if (waiter.woken) {
    co_return Guard(waiter.status == Status::kGranted ? this : nullptr, waiter.status);
  }
  // Nobody popped this waiter, so it is still linked. It must go before the frame ends, or the
  // queue would keep a pointer to a dead Waiter.
  Unlink(&waiter);
  co_return Guard(nullptr, ec ? Status::kCancelled : Status::kTimedOut);
}

void AsyncMutex::Release() {
  if (Waiter* next = PopFront()) {
    next->status = Status::kGranted;
    next->woken = true;
    next->timer->cancel();
    return;  // the lock passes on without ever being free
  }
  locked_ = false;
}

void AsyncMutex::Shutdown() {
  shut_down_ = true;
  // locked_ stays as it is: a guard still held clears it later, when its Release finds the queue
  // empty.
  while (Waiter* w = PopFront()) {
    w->status = Status::kShutDown;
    w->woken = true;
    w->timer->cancel();
  }
}

void AsyncMutex::Enqueue(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void AsyncMutex::Unlink(Waiter* w) {
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
}

AsyncMutex::Waiter* AsyncMutex::PopFront() {
  Waiter* w = head_;
  if (w) Unlink(w);
  return w;
}

}  // namespace morvalen
