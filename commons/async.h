// The asynchronous core: every connection is one coroutine on the io_context of the I/O thread
// that accepted it. Nothing that runs on an I/O thread may block.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>

namespace morvalen {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// Deadlines of coroutine waits: a monotonic clock, so that a change of the wall clock moves none.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;  // TimePoint{} stands for "no deadline" where one is optional

// The allocator of an operation that may wait for long, such as an idle connection's read or its
// ping timer's wait. Asio's default one hands out again whatever block the thread freed last if it
// is large enough, so a wait held for minutes may hold twice the memory it needs; this one asks the
// process's allocator for the exact size.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}  // NOLINT: converts like std::allocator
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// `handler` with ExactAllocator for its operation: for the waits that idle connections hold.
template <class Handler>
auto ForLongWait(Handler&& handler) {
  return boost::asio::bind_allocator(ExactAllocator<void>{}, std::forward<Handler>(handler));
}

}  // namespace morvalen
