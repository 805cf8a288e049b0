// The pool's creation entry goes out once a second (commons/log/once_per_second.h).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pool/grpc/service.h"
#include "pool/grpc/tests/fakes.h"

namespace morvalen::pool::grpc {
namespace {

using namespace std::chrono_literals;

// Takes a burst of clients from a pool over fake connections, then one more after a pause, and
// expects one creation entry for each.
TEST(PoolOncePerSecondTest, PoolLogsTheFirstCreationOfEachSecond) {
  testing::FakeBackend backend;
  testing::LogCapture logs;
  auto [pool, err] = testing::NewPool(1, 5, backend.Clients(), backend.Connections());
  ASSERT_TRUE(err.ok()) << err.Text();
  std::vector<testing::ClientValue> held;
  // Keeping every client in `held` leaves none to reuse, so 100 Gets need 100 connections, though
  // maxCap is 5.
  for (int i = 0; i < 100; ++i) held.push_back(*pool->Get());  // a burst under load
  EXPECT_EQ(backend.Opened(), 100);
  EXPECT_EQ(logs.Count(testing::kCreated), 1u);
  // Longer than a second, so the next Get falls in a later one; the count is cumulative, hence 2.
  std::this_thread::sleep_for(1100ms);
  held.push_back(*pool->Get());
  EXPECT_EQ(logs.Count(testing::kCreated), 2u) << "the first of a new second is logged";
  for (auto& c : held) pool->Put(std::move(c));
}

}  // namespace
}  // namespace morvalen::pool::grpc
