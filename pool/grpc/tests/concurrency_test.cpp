#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "pool/grpc/grpc_pool.h"
#include "pool/grpc/service.h"
#include "pool/grpc/tests/fakes.h"

namespace morvalen::pool::grpc {
namespace {

using testing::ClientOf;
using testing::ClientValue;
using testing::ConnOf;
using testing::FakeBackend;
using testing::FakePool;
using testing::kCreated;
using testing::LogCapture;
using testing::NewPool;

constexpr int kWorkers = 8;
constexpr int kOpsPerWorker = 20000;
constexpr size_t kMaxHeld = 6;  // above the queue's capacity, so surplus clients are made

struct Tally {
  std::atomic<int> ops{0};
  std::atomic<int> getErrors{0};
  std::atomic<int> destroyedHandedOut{0};
  std::atomic<int> handedOutTwice{0};
};

// Takes and gives back clients in a random mix, holding up to kMaxHeld at a time like a thread
// with several requests in flight, and gives back everything it holds at the end.
void Work(FakePool& pool, Tally& tally, unsigned seed) {
  std::minstd_rand rng(seed);
  std::vector<ClientValue> held;
  for (int op = 0; op < kOpsPerWorker; ++op, tally.ops.fetch_add(1, std::memory_order_relaxed)) {
    bool get = held.empty() || (held.size() < kMaxHeld && rng() % 2 == 0);
    if (get) {
      Result<ClientValue> client = pool.Get();
      if (!client.ok()) {
        tally.getErrors.fetch_add(1);
        continue;
      }
      if (ConnOf(*client).Closes() != 0) tally.destroyedHandedOut.fetch_add(1);
      if (ClientOf(*client).held.exchange(true)) tally.handedOutTwice.fetch_add(1);
      held.push_back(std::move(*client));
    } else {
      size_t i = rng() % held.size();
      ClientValue client = std::move(held[i]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      ClientOf(client).held.store(false);
      pool.Put(std::move(client));
    }
  }
  for (ClientValue& client : held) {
    ClientOf(client).held.store(false);
    pool.Put(std::move(client));
  }
}

// Waits, bounded by the workers' own progress, until half of all operations are done.
void DestroyHalfway(FakePool& pool, Tally& tally, const std::atomic<int>& workersDone) {
  constexpr int kHalf = kWorkers * kOpsPerWorker / 2;
  while (tally.ops.load() < kHalf && workersDone.load() < kWorkers) std::this_thread::yield();
  pool.Destroy();
}

TEST(PoolConcurrencyTest, GetPutAndDestroySideBySide) {
  struct Case {
    const char* name;
    int destroyers;  // threads calling Destroy halfway through
  };
  const Case cases[] = {{"Get and Put only", 0}, {"Destroy halfway", 1}, {"two Destroys race", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    auto [pool, err] = NewPool(4, 8, backend.Clients(), backend.Connections());
    ASSERT_TRUE(err.ok()) << err.Text();

    Tally tally;
    std::atomic<int> workersDone{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        Work(*pool, tally, 1234u + static_cast<unsigned>(w));
        workersDone.fetch_add(1);
      });
    }
    for (int d = 0; d < c.destroyers; ++d) {
      threads.emplace_back([&] { DestroyHalfway(*pool, tally, workersDone); });
    }
    for (auto& th : threads) th.join();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();

    EXPECT_EQ(tally.getErrors.load(), 0);
    EXPECT_EQ(tally.destroyedHandedOut.load(), 0);
    EXPECT_EQ(tally.handedOutTwice.load(), 0);

    auto& impl = static_cast<testing::FakeGrpcPool&>(*pool);
    const int64_t idle = pool->Available();
    int closedOnce = 0;
    int open = 0;
    for (const auto& conn : backend.Conns()) {
      ASSERT_LE(conn->Closes(), 1) << "connection #" << conn->Seq() << " closed twice";
      conn->Closes() == 1 ? ++closedOnce : ++open;
    }
    // Every client is either destroyed exactly once or waiting in the queue.
    EXPECT_EQ(open, idle);
    EXPECT_EQ(closedOnce + open, backend.Opened());
    EXPECT_EQ(impl.ConnectionCountForTesting(), static_cast<size_t>(open));
    // However many clients the load made, one entry a second at most.
    EXPECT_GE(logs.Count(kCreated), 1u);
    EXPECT_LE(logs.Count(kCreated), static_cast<size_t>(seconds) + 1);
    EXPECT_EQ(logs.Lines().size(), logs.Count(kCreated)) << "nothing else was logged";
    if (c.destroyers > 0) {
      EXPECT_EQ(idle, 0);
      EXPECT_EQ(pool->Capacity(), 0);
    } else {
      EXPECT_EQ(pool->Capacity(), 4);
      EXPECT_GT(backend.Opened(), 4) << "the load should have made surplus clients";
    }

    pool->Destroy();
    EXPECT_EQ(impl.ConnectionCountForTesting(), 0u);
    EXPECT_EQ(backend.TotalCloses(), backend.Opened());
  }
}

}  // namespace
}  // namespace morvalen::pool::grpc
