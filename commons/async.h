// The asynchronous core: every connection is one coroutine on the io_context of the I/O thread
// that accepted it. Nothing that runs on an I/O thread may block.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace morvalen {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// Deadlines of coroutine waits: a monotonic clock, so that a change of the wall clock moves none.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;  // TimePoint{} stands for "no deadline" where one is optional

// Marks an io_context that one I/O thread runs for as long as the context lives, as the HTTP
// listener's are. Other parts may then keep I/O objects of their own on it, for the work that
// coroutines on that thread start, instead of handing that work to threads of their own.
class IoThreadContext final : public boost::asio::execution_context::service {
 public:
  using key_type = IoThreadContext;
  static inline boost::asio::execution_context::id id;

  explicit IoThreadContext(boost::asio::execution_context& owner) : service(owner) {}

 private:
  void shutdown() override {}
};

}  // namespace morvalen
