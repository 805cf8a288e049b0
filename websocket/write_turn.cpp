/*
 * Passes one write turn between coroutines through a linked queue of waiters. A blocked Acquire
 * queues a Waiter and sleeps on its timer; Release and Shutdown pop waiters, store the outcome and
 * cancel the timer, and the resumed Acquire returns that outcome.
 */
#include "websocket/write_turn.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalen::server::websocket {

Task<WriteTurn::Status> WriteTurn::Acquire(TimePoint deadline) {
  if (shut_down_) co_return Status::kShutDown;
  if (!busy_) {
    busy_ = true;
    co_return Status::kGranted;
  }
  if (deadline != TimePoint{} && deadline <= Clock::now()) co_return Status::kTimedOut;

  // The waiter's own timer is both its deadline and its wake-up call: Release cancels it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline == TimePoint{} ? TimePoint::max() : deadline);
  // Lives in this coroutine's frame, so it must be off the queue before Acquire returns: PopFront
  // removes it on a wake-up, Unlink below otherwise.
  Waiter waiter{&timer};
  Enqueue(&waiter);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // A grant decided before the timer's completion ran still stands.
  if (waiter.woken) co_return waiter.status;
  Unlink(&waiter);
  // An error here is a cancellation from elsewhere, since Release and Shutdown set woken first.
  co_return ec ? Status::kCancelled : Status::kTimedOut;
}

void WriteTurn::Release() {
  if (Waiter* next = PopFront()) {
    next->status = Status::kGranted;
    next->woken = true;
    next->timer->cancel();
    return;  // the turn passes on without ever being free
  }
  busy_ = false;
}

void WriteTurn::Shutdown() {
  // busy_ is left alone: a current holder still calls Release, which finds the queue empty and
  // clears it.
  shut_down_ = true;
  while (Waiter* w = PopFront()) {
    w->status = Status::kShutDown;
    w->woken = true;
    w->timer->cancel();
  }
}

void WriteTurn::Enqueue(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void WriteTurn::Unlink(Waiter* w) {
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

WriteTurn::Waiter* WriteTurn::PopFront() {
  Waiter* w = head_;
  if (w) Unlink(w);
  return w;
}

}  // namespace morvalen::server::websocket
