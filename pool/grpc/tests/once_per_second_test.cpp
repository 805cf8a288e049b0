// One entry a second: the first event after a quiet second passes, those within a second of it do
// not, whichever threads they come from. And the pool's creation entry goes through it.
#include "pool/grpc/once_per_second.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pool/grpc/service.h"
#include "pool/grpc/tests/fakes.h"

namespace morvalen::pool::grpc {
namespace {

using namespace std::chrono_literals;
using Clock = OncePerSecond::Clock;

TEST(PoolOncePerSecondTest, FirstInEachSecondPasses) {
  OncePerSecond limit;
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool passes;
  };
  const Step steps[] = {
      {0ms, true},     {1ms, false},   {999ms, false}, {1000ms, true},
      {1500ms, false}, {2100ms, true}, {9000ms, true}, {9999ms, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(limit.Admit(t0 + s.at), s.passes) << s.at.count() << " ms";
  }
}

TEST(PoolOncePerSecondTest, OneOfManyThreadsPasses) {
  OncePerSecond limit;
  const Clock::time_point now = Clock::now();
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) passed += limit.Admit(now + std::chrono::microseconds(j));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST(PoolOncePerSecondTest, PoolLogsTheFirstCreationOfEachSecond) {
  testing::FakeBackend backend;
  testing::LogCapture logs;
  auto [pool, err] = testing::NewPool(1, 5, backend.Clients(), backend.Connections());
  ASSERT_TRUE(err.ok()) << err.Text();
  std::vector<testing::ClientValue> held;
  for (int i = 0; i < 100; ++i) held.push_back(*pool->Get());  // a burst under load
  EXPECT_EQ(backend.Opened(), 100);
  EXPECT_EQ(logs.Count(testing::kCreated), 1u);
  std::this_thread::sleep_for(1100ms);
  held.push_back(*pool->Get());
  EXPECT_EQ(logs.Count(testing::kCreated), 2u) << "the first of a new second is logged";
  for (auto& c : held) pool->Put(std::move(c));
}

}  // namespace
}  // namespace morvalen::pool::grpc
