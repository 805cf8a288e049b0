// One entry a second: the first event after a quiet second passes, those within a second of it do
// not, whichever threads they come from.
#include "commons/log/once_per_second.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvalen::log {
namespace {

using namespace std::chrono_literals;
using Clock = OncePerSecond::Clock;

TEST(OncePerSecondTest, FirstInEachSecondPasses) {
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

TEST(OncePerSecondTest, OneOfManyThreadsPasses) {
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

}  // namespace
}  // namespace morvalen::log
