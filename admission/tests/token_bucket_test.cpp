/*
 * Tests the bucket with time points passed in by hand, so refills are exact and no test sleeps.
 * Take returns nothing when it hands out a token, otherwise the time when the next one is due.
 */
#include "admission/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvalen::admission {
namespace {

using std::chrono::milliseconds;

TEST(TokenBucketTest, ABurstOfTheRateThenOneTokenPerInterval) {
  TokenBucket bucket(20);
  const TimePoint t0 = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(bucket.Take(t0).has_value()) << i;
  const std::optional<TimePoint> due = bucket.Take(t0);
  ASSERT_TRUE(due.has_value());
  // At 20 a second a token comes every 1000 / 20 = 50 ms.
  EXPECT_EQ(*due, t0 + milliseconds(50));
  // This refusal must cost nothing, or the take at 50 ms would fail.
  EXPECT_TRUE(bucket.Take(t0 + milliseconds(49)).has_value());
  EXPECT_FALSE(bucket.Take(t0 + milliseconds(50)).has_value());
  // A quiet second fills the bucket again, but never beyond the burst.
  const TimePoint later = t0 + std::chrono::seconds(10);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(bucket.Take(later).has_value()) << i;
  // Ten seconds at 20 a second would make 200 tokens, yet the 21st take is refused.
  EXPECT_TRUE(bucket.Take(later).has_value());
}

TEST(TokenBucketTest, RateOneAllowsOneASecond) {
  TokenBucket bucket(1);
  const TimePoint t0 = Clock::now();
  EXPECT_FALSE(bucket.Take(t0).has_value());
  EXPECT_EQ(bucket.Take(t0), t0 + std::chrono::seconds(1));
}

// All 800 attempts use the same instant, so nothing refills and exactly 100 may succeed.
TEST(TokenBucketTest, ManyThreadsTakeExactlyTheBurst) {
  TokenBucket bucket(100);
  const TimePoint t0 = Clock::now();
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!bucket.Take(t0)) taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 100);
}

}  // namespace
}  // namespace morvalen::admission
