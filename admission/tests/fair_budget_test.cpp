#include "admission/fair_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

namespace morvalen::admission {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `waiters` Take coroutines on one context; results[i] is set once waiter i is done.
struct Waits {
  asio::io_context io;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<int> results;  // -1 pending, 0 false, 1 true
  std::vector<int> order;    // indices in the order they were granted

  void Start(FairBudget& budget, uint64_t amount, TimePoint deadline = {}) {
    const size_t i = waiters.size();
    waiters.push_back(std::make_shared<Waiter>(io.get_executor()));
    results.push_back(-1);
    asio::co_spawn(
        io,
        [](Waits* w, size_t i, FairBudget* b, uint64_t amount, TimePoint d) -> Task<void> {
          const bool ok = co_await w->waiters[i]->Take(*b, amount, d);
          w->results[i] = ok ? 1 : 0;
          if (ok) w->order.push_back(static_cast<int>(i));
        }(this, i, &budget, amount, deadline),
        asio::detached);
  }
  void Run() {
    io.restart();
    io.run_for(50ms);
  }
};

TEST(FairBudgetTest, TakesAllOrNothingAndGivesBack) {
  FairBudget budget(10);
  EXPECT_TRUE(budget.TryTake(6));
  EXPECT_FALSE(budget.TryTake(5));
  EXPECT_EQ(budget.InUse(), 6u);
  EXPECT_TRUE(budget.TryTake(4));
  budget.Give(6);
  budget.Give(4);
  EXPECT_EQ(budget.InUse(), 0u);
  // More than the whole budget takes the whole budget.
  EXPECT_EQ(budget.Clamp(25), 10u);
  EXPECT_TRUE(budget.TryTake(25));
  EXPECT_EQ(budget.InUse(), 10u);
}

TEST(FairBudgetTest, WaitersAreGrantedInArrivalOrderAndALargeOneIsNotStarved) {
  FairBudget budget(10);
  ASSERT_TRUE(budget.TryTake(10));
  Waits w;
  w.Start(budget, 8);  // 0: large, first
  w.Start(budget, 1);  // 1
  w.Start(budget, 1);  // 2
  w.Run();
  EXPECT_EQ(budget.Waiting(), 3u);
  // With someone waiting, a newcomer does not jump the queue even where it would fit.
  budget.Give(2);
  EXPECT_FALSE(budget.TryTake(1));
  w.Run();
  EXPECT_EQ(w.results, (std::vector<int>{-1, -1, -1}));
  budget.Give(8);  // 10 free: 8, then 1 and 1
  w.Run();
  EXPECT_EQ(w.order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(budget.InUse(), 10u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST(FairBudgetTest, ADeadlineOrAnAbandonEndsTheWaitAndLetsTheNextOneIn) {
  FairBudget budget(4);
  ASSERT_TRUE(budget.TryTake(3));
  Waits w;
  w.Start(budget, 4, Clock::now() + 20ms);  // 0: times out at the head of the queue
  w.Start(budget, 1);                       // 1: fits once 0 has left
  w.Start(budget, 4);                       // 2: abandoned
  w.io.restart();
  w.io.run_for(200ms);
  EXPECT_EQ(w.results[0], 0);
  EXPECT_EQ(w.results[1], 1);
  EXPECT_EQ(w.results[2], -1);
  asio::post(w.io, [&] { w.waiters[2]->Abandon(); });
  w.Run();
  EXPECT_EQ(w.results[2], 0);
  EXPECT_EQ(budget.Waiting(), 0u);
  EXPECT_EQ(budget.InUse(), 4u);
}

// Waiters on several threads and givers on others: every amount taken is given back, nothing is
// lost, and the budget is never exceeded.
TEST(FairBudgetTest, ManyThreadsNeverExceedTheLimitAndEveryoneIsServed) {
  FairBudget budget(3);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::atomic<int> held{0};
  std::atomic<int> peak{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      auto waiter = std::make_shared<Waiter>(io.get_executor());
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            for (int i = 0; i < kEach; ++i) {
              if (!budget.TryTake(1)) {
                const bool ok = co_await waiter->Take(budget, 1, TimePoint{});
                if (!ok) co_return;
              }
              const int now = held.fetch_add(1) + 1;
              int p = peak.load();
              while (now > p && !peak.compare_exchange_weak(p, now)) {
              }
              held.fetch_sub(1);
              budget.Give(1);
              served.fetch_add(1);
            }
          },
          asio::detached);
      io.run_for(20s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), kThreads * kEach);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace morvalen::admission
