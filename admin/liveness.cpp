#include "admin/liveness.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalen::admin {
namespace {

namespace asio = boost::asio;

// How often the waiting coroutine looks whether every task has run. A healthy thread runs its task
// within microseconds, so the first look mostly finds them all done.
constexpr std::chrono::milliseconds kLook{2};

}  // namespace

Task<size_t> StalledThreads(const std::vector<PostToThread>& threads,
                            std::chrono::milliseconds limit) {
  // Shared with the tasks rather than owned by this frame: a task of a wedged thread runs late,
  // after this coroutine has answered.
  auto pending = std::make_shared<std::atomic<size_t>>(threads.size());
  for (const PostToThread& post : threads) {
    post([pending] { pending->fetch_sub(1, std::memory_order_relaxed); });
  }
  const auto until = Clock::now() + limit;
  asio::steady_timer look(co_await asio::this_coro::executor);
  while (pending->load(std::memory_order_relaxed) > 0 && Clock::now() < until) {
    look.expires_after(std::min<Clock::duration>(kLook, until - Clock::now()));
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return pending->load(std::memory_order_relaxed);
}

}  // namespace morvalen::admin
