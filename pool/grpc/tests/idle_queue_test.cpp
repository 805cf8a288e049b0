/*
 * Checks a bounded first-in, first-out queue of shared pointers, first from one thread and then
 * under contention. Offers and takes report success as a bool and pass the value by reference, so
 * the tests read acceptance from the caller's own pointer: null after an accepted offer, untouched
 * after a refused one. Close turns offers and takes away but keeps what is queued, which Drain
 * then removes.
 */
#include "pool/grpc/idle_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace morvalen::pool::grpc {
namespace {

using ClientValue = std::shared_ptr<int>;
using IntQueue = IdleQueue<ClientValue>;

ClientValue Value(int n) { return std::make_shared<int>(n); }
// Dereferences without a null check, so the pointer must have been filled.
int Num(const ClientValue& v) { return *v; }

TEST(PoolIdleQueueTest, TakesOldestFirstAcrossWrapAround) {
  IntQueue queue(3);
  int next = 0;
  int expected = 0;
  // Offer and take in uneven steps so head and tail wrap several times.
  for (int round = 0; round < 10; ++round) {
    // Two values at a time go through three slots: round 0 brings 0 and 1, round 1 brings 2 and 3.
    // At most two are held, so no offer here meets a full queue.
    for (int i = 0; i < 2; ++i) {
      ClientValue v = Value(next++);
      ASSERT_TRUE(queue.TryOffer(v));
      EXPECT_EQ(v, nullptr) << "an accepted offer moves the value in";
    }
    for (int i = 0; i < 2; ++i) {
      ClientValue out;
      ASSERT_TRUE(queue.TryTake(out));
      EXPECT_EQ(Num(out), expected++);
    }
  }
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(PoolIdleQueueTest, BoundsAndRefusalsNeverWait) {
  struct Case {
    size_t capacity;
    bool closed;
    int fill;  // offered before closing
    size_t wantSize;
    bool wantOffer;
    bool wantTake;
  };
  const Case cases[] = {
      {0, false, 0, 0, false, false},  // holds nothing
      {1, false, 0, 0, true, false},   // empty: take fails at once
      {1, false, 1, 1, false, true},   // full: offer fails at once
      {3, false, 2, 2, true, true},
      {3, true, 2, 2, false, false},  // closed: both refused, values stay
      {3, true, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "capacity " << c.capacity << " closed " << c.closed << " fill " << c.fill);
    // Offer and take each meet the same starting state, on a queue of their own.
    auto make = [&c] {
      auto queue = std::make_unique<IntQueue>(c.capacity);
      for (int i = 0; i < c.fill; ++i) {
        ClientValue v = Value(i);
        EXPECT_TRUE(queue->TryOffer(v));
      }
      // Closing comes after filling because a closed queue refuses offers.
      if (c.closed) queue->Close();
      return queue;
    };
    auto forOffer = make();
    EXPECT_EQ(forOffer->Capacity(), c.capacity);
    EXPECT_EQ(forOffer->Size(), c.wantSize);
    ClientValue extra = Value(99);
    // The address alone is kept, so the check below compares identity without a second owner.
    void* raw = extra.get();
    EXPECT_EQ(forOffer->TryOffer(extra), c.wantOffer);
    EXPECT_EQ(extra == nullptr, c.wantOffer);
    if (!c.wantOffer) {
      EXPECT_EQ(extra.get(), raw) << "a refused offer leaves the value alone";
    }
    EXPECT_EQ(forOffer->Size(), c.wantSize + (c.wantOffer ? 1 : 0));

    auto forTake = make();
    ClientValue out;
    EXPECT_EQ(forTake->TryTake(out), c.wantTake);
    EXPECT_EQ(out != nullptr, c.wantTake);
    if (c.wantTake) {
      EXPECT_EQ(Num(out), 0) << "the oldest comes first";
    }
  }
}

TEST(PoolIdleQueueTest, DrainEmptiesAClosedQueueOldestFirst) {
  IntQueue queue(4);
  for (int i = 0; i < 3; ++i) {
    ClientValue v = Value(i);
    ASSERT_TRUE(queue.TryOffer(v));
  }
  queue.Close();
  std::vector<int> drained;
  ClientValue out;
  // The guard ends the loop even if Drain kept returning true; three values need only three
  // passes.
  for (int guard = 0; guard < 10 && queue.Drain(out); ++guard) {
    drained.push_back(Num(out));
    out.reset();
  }
  EXPECT_EQ(drained, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_FALSE(queue.Drain(out));
}

TEST(PoolIdleQueueTest, ConcurrentOffersAndTakesLoseAndDuplicateNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  IntQueue queue(16);
  // One counter per value, 160000 in all; value 40005 is thread 2's sixth. Each counter must end
  // at exactly 1: 0 means a lost value, 2 a duplicate.
  std::vector<std::atomic<int>> seen(kThreads * kPerThread);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ClientValue v = Value(t * kPerThread + i);
        if (!queue.TryOffer(v)) {
          seen[Num(v)].fetch_add(1);  // never entered: counts as accounted for
          refused.fetch_add(1);
        }
        ClientValue out;
        if (queue.TryTake(out)) seen[Num(out)].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  ClientValue out;
  // With the threads joined, at most the 16 values the capacity allows remain, well under the
  // guard.
  for (int guard = 0; guard < 100 && queue.TryTake(out); ++guard) {
    seen[Num(out)].fetch_add(1);
    out.reset();
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

}  // namespace
}  // namespace morvalen::pool::grpc
