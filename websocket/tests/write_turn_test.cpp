/*
 * Drives WriteTurn with several coroutines on one io_context and checks who gets the turn, in
 * which order, and who is refused. Each test spawns Writer coroutines that share a turn and a log
 * by reference, runs the loop, then compares the log with the expected outcomes. Hold times and
 * deadlines are chosen so that the writers overlap and contend.
 */
#include "websocket/write_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalen::server::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Status = WriteTurn::Status;

// Suspends only the calling coroutine, so the other writers keep running on the same thread while
// a holder sleeps.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes the turn, records it, holds it for `hold`, releases it.
Task<void> Writer(WriteTurn& turn, std::string name, TimePoint deadline,
                  std::chrono::milliseconds hold, std::vector<std::string>& log) {
  Status s = co_await turn.Acquire(deadline);
  switch (s) {
    case Status::kGranted:
      log.push_back(name + " granted");
      co_await Sleep(hold);
      // Only the granted branch releases; the other outcomes never held the turn.
      turn.Release();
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

TEST(WriteTurnTest, GrantsInArrivalOrder) {
  asio::io_context ioc;
  WriteTurn turn;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c", "d"}) {
    asio::co_spawn(ioc, Writer(turn, name, TimePoint{}, 10ms, log), asio::detached);
  }
  // Returns as soon as no work is left; the 5 s only bound a writer that is never woken.
  ioc.run_for(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"a granted", "b granted", "c granted", "d granted"}));
  EXPECT_FALSE(turn.busy());
}

TEST(WriteTurnTest, WaiterGivesUpAtItsDeadlineAndLeavesTheQueueIntact) {
  asio::io_context ioc;
  WriteTurn turn;
  std::vector<std::string> log;
  asio::co_spawn(ioc, Writer(turn, "holder", TimePoint{}, 300ms, log), asio::detached);
  // The deadline falls at about 50 ms, well inside the holder's 300 ms, so this writer leaves the
  // front of the queue while "patient" is still linked behind it.
  asio::co_spawn(ioc, Writer(turn, "impatient", Clock::now() + 50ms, 0ms, log), asio::detached);
  asio::co_spawn(ioc, Writer(turn, "patient", TimePoint{}, 0ms, log), asio::detached);
  ioc.run_for(5s);
  EXPECT_EQ(log,
            (std::vector<std::string>{"holder granted", "impatient timed out", "patient granted"}));
  EXPECT_FALSE(turn.busy());
}

TEST(WriteTurnTest, PassedDeadlineFailsOnlyWhenBusy) {
  asio::io_context ioc;
  WriteTurn turn;
  std::vector<std::string> log;
  const TimePoint past = Clock::now() - 1s;
  // Granted despite the past deadline, because Acquire looks at the deadline only after finding
  // the turn busy.
  asio::co_spawn(ioc, Writer(turn, "first", past, 50ms, log), asio::detached);
  asio::co_spawn(ioc, Writer(turn, "second", past, 0ms, log), asio::detached);
  ioc.run_for(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"first granted", "second timed out"}));
}

TEST(WriteTurnTest, ShutdownWakesWaitersAndRefusesLaterOnes) {
  asio::io_context ioc;
  WriteTurn turn;
  std::vector<std::string> log;
  asio::co_spawn(ioc, Writer(turn, "holder", TimePoint{}, 100ms, log), asio::detached);
  asio::co_spawn(ioc, Writer(turn, "w1", TimePoint{}, 0ms, log), asio::detached);
  // The 10 s deadline lies beyond the 5 s run, so only Shutdown can produce this writer's log
  // entry in time.
  asio::co_spawn(ioc, Writer(turn, "w2", Clock::now() + 10s, 0ms, log), asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        co_await Sleep(20ms);
        turn.Shutdown();
        // Refused at once without queueing, though the holder still has the turn until about 100
        // ms.
        co_await Writer(turn, "late", TimePoint{}, 0ms, log);
      },
      asio::detached);
  ioc.run_for(5s);
  // Waiters wake through their timers, in no promised order.
  std::sort(log.begin() + 1, log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"holder granted", "late shut down", "w1 shut down",
                                           "w2 shut down"}));
  EXPECT_FALSE(turn.busy());
}

}  // namespace
}  // namespace morvalen::server::websocket
