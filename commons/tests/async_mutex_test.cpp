/*
 * Drives coroutines against one AsyncMutex on an io_context and checks who gets the lock, in what
 * order and with which status. Writer coroutines append their outcome to a shared log, which each
 * test compares once the context has run. The test's own thread is the only one running the
 * context, so the log needs no lock of its own.
 */
#include "commons/async_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalen {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Status = AsyncMutex::Status;

// Suspends only the calling coroutine, so the other writers on the same context go on meanwhile.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes the lock, records it, holds it for `hold`, releases it with the guard.
Task<void> Writer(AsyncMutex& mutex, std::string name, TimePoint deadline,
                  std::chrono::milliseconds hold, std::vector<std::string>& log) {
  // The guard lives to the end of the body, so the lock stays held across the Sleep below. The
  // name is a copy because the body runs only once the context does, after the caller's
  // temporaries are gone; the mutex and the log must outlive the coroutine.
  AsyncMutex::Guard guard = co_await mutex.Lock(deadline);
  switch (guard.status()) {
    case Status::kGranted:
      log.push_back(name + " granted");
      co_await Sleep(hold);
      break;
    case Status::kTimedOut:
      log.push_back(name + " timed out");
      break;
    case Status::kShutDown:
      log.push_back(name + " shut down");
      break;
    case Status::kCancelled:
      log.push_back(name + " cancelled");
      break;
  }
}

TEST(AsyncMutexTest, GrantsInArrivalOrder) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c", "d"}) {
    // A default TimePoint means no deadline: "d" waits through three holds of 10 ms and is still
    // granted the lock.
    asio::co_spawn(ioc, Writer(mutex, name, TimePoint{}, 10ms, log), asio::detached);
  }
  // Returns as soon as no work is left; the 5 s only bound a hang.
  ioc.run_for(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"a granted", "b granted", "c granted", "d granted"}));
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutexTest, WaiterGivesUpAtItsDeadlineAndLeavesTheQueueIntact) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<std::string> log;
  asio::co_spawn(ioc, Writer(mutex, "holder", TimePoint{}, 300ms, log), asio::detached);
  // Queued between the holder and "patient", it leaves at 50 ms, well before the release at 300
  // ms, so the lock must pass over its place.
  asio::co_spawn(ioc, Writer(mutex, "impatient", Clock::now() + 50ms, 0ms, log), asio::detached);
  asio::co_spawn(ioc, Writer(mutex, "patient", TimePoint{}, 0ms, log), asio::detached);
  ioc.run_for(5s);
  EXPECT_EQ(log,
            (std::vector<std::string>{"holder granted", "impatient timed out", "patient granted"}));
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutexTest, PassedDeadlineFailsOnlyWhenBusy) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<std::string> log;
  const TimePoint past = Clock::now() - 1s;
  // The lock is free here, so the past deadline is not held against "first"; "second" finds it
  // taken and fails without waiting.
  asio::co_spawn(ioc, Writer(mutex, "first", past, 50ms, log), asio::detached);
  asio::co_spawn(ioc, Writer(mutex, "second", past, 0ms, log), asio::detached);
  ioc.run_for(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"first granted", "second timed out"}));
}

TEST(AsyncMutexTest, ShutdownWakesWaitersAndRefusesLaterOnes) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<std::string> log;
  asio::co_spawn(ioc, Writer(mutex, "holder", TimePoint{}, 100ms, log), asio::detached);
  asio::co_spawn(ioc, Writer(mutex, "w1", TimePoint{}, 0ms, log), asio::detached);
  // This deadline lies beyond the 5 s run, so only the shutdown can wake it in time.
  asio::co_spawn(ioc, Writer(mutex, "w2", Clock::now() + 10s, 0ms, log), asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        // 20 ms falls inside the holder's 100 ms, so w1 and w2 are already waiting when the
        // shutdown comes.
        co_await Sleep(20ms);
        mutex.Shutdown();
        co_await Writer(mutex, "late", TimePoint{}, 0ms, log);
      },
      asio::detached);
  ioc.run_for(5s);
  // Waiters wake through their timers, in no promised order.
  std::sort(log.begin() + 1, log.end());
  // The holder keeps its grant through the shutdown and stays first, as the sort skips that entry.
  EXPECT_EQ(log, (std::vector<std::string>{"holder granted", "late shut down", "w1 shut down",
                                           "w2 shut down"}));
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutexTest, TryLockAndEarlyUnlockHandTheLockOn) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<std::string> log;
  AsyncMutex::Guard first = mutex.TryLock();
  ASSERT_TRUE(first);
  AsyncMutex::Guard second = mutex.TryLock();
  EXPECT_FALSE(second);
  // A busy lock has no status of its own: TryLock reports it as a timeout.
  EXPECT_EQ(second.status(), Status::kTimedOut);
  asio::co_spawn(ioc, Writer(mutex, "waiter", TimePoint{}, 0ms, log), asio::detached);
  // Runs what is ready without blocking, which brings the waiter as far as the queue.
  ioc.poll();
  EXPECT_TRUE(log.empty()) << "the lock is still held";
  first.Unlock();
  first.Unlock();  // a second unlock of the same guard does nothing
  ioc.run_for(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"waiter granted"}));
  EXPECT_FALSE(mutex.locked());
  // A guard moved away releases once, where it ends up.
  {
    AsyncMutex::Guard moved = mutex.TryLock();
    AsyncMutex::Guard target = std::move(moved);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(mutex.locked());
  }
  EXPECT_FALSE(mutex.locked());
  mutex.Shutdown();
  // The mutex is free here, so the refusal comes from the shutdown alone.
  EXPECT_EQ(mutex.TryLock().status(), Status::kShutDown);
}

}  // namespace
}  // namespace morvalen
