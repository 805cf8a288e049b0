// AsyncMutex: a lock for coroutines of one executor. A waiting coroutine suspends instead of
// blocking its I/O thread; unlock hands the lock to the oldest waiter.
//
// Thread-safety: none of its own; lock and unlock must run on the one executor that owns it.
#pragma once

#include <chrono>
#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/async.h"

namespace morvalen {

class AsyncMutex {
 public:
  Task<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto waiter = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    // unlock() cancels the timer to pass the lock on.
    co_await waiter->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
  }

 private:
  bool locked_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace morvalen
