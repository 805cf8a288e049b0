/*
 * Drives the pool through construction, Get, Put and Destroy against a fake backend that numbers
 * its connections, fails on demand and records closes. The tests compare three views of the same
 * state: the idle queue, the table of live clients whether idle or handed out, and the connections
 * opened and closed. Get serves the oldest idle client or makes one; Put queues a client or, when
 * there is no room, destroys it. Log lines are checked too, with the capture often opened after
 * set-up so that the entry for the initial clients stays out of the comparison.
 */
#include "pool/grpc/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pool/grpc/grpc_pool.h"
#include "pool/grpc/tests/fakes.h"

namespace morvalen::pool::grpc {
namespace {

using testing::ClientValue;
using testing::ConnOf;
using testing::FakeBackend;
using testing::FakeConn;
using testing::FakeGrpcPool;
using testing::FakePool;
using testing::kCreated;
using testing::LogCapture;
using testing::NewPool;

// A failed Get is recorded as a test failure but does not stop the test; the caller then receives
// null.
ClientValue Take(FakePool& pool) {
  Result<ClientValue> client = pool.Get();
  EXPECT_TRUE(client.ok()) << client.error().Text();
  return client.ok() ? *client : nullptr;
}

// The downcast is unchecked: the pool behind the pointer must really be a FakeGrpcPool. The count
// covers clients handed out as well as idle ones.
size_t TableSize(const std::shared_ptr<FakePool>& pool) {
  return static_cast<FakeGrpcPool&>(*pool).ConnectionCountForTesting();
}

TEST(PoolNewTest, RejectsBadSettingsCapacityFirst) {
  struct Case {
    int64_t initCap;
    int64_t maxCap;
    bool withCreator;
    bool withConnectionCreator;
    std::string want;
  };
  // Accepted capacities need a positive maximum and an initial count from 0 up to it, so 0/1
  // passes and 0/0 does not. Rows with several faults pin the order of the checks: 2/1 without
  // creators reports the capacity, and 1/5 without creators reports the client creator.
  const Case cases[] = {
      {2, 1, true, true, "invalid capacity settings"},
      {-1, 1, true, true, "invalid capacity settings"},
      {0, 0, true, true, "invalid capacity settings"},
      {1, 0, true, true, "invalid capacity settings"},
      {0, -5, true, true, "invalid capacity settings"},
      {2, 1, false, false, "invalid capacity settings"},
      {-1, 1, false, true, "invalid capacity settings"},
      {0, 0, true, false, "invalid capacity settings"},
      {1, 5, false, true, "invalid ClientCreator settings"},
      {1, 5, false, false, "invalid ClientCreator settings"},
      {1, 5, true, false, "invalid ConnectionCreator settings"},
      {0, 1, true, false, "invalid ConnectionCreator settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.initCap << "/" << c.maxCap << " creator " << c.withCreator
                 << " connectionCreator " << c.withConnectionCreator);
    FakeBackend backend;
    LogCapture logs;
    auto [pool, err] = NewPool(c.initCap, c.maxCap, c.withCreator ? backend.Clients() : nullptr,
                               c.withConnectionCreator ? backend.Connections() : nullptr);
    // Bad settings give no pool at all, unlike a failure while making the initial clients, and are
    // caught before a connection is opened.
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(backend.Opened(), 0);
    EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST(PoolNewTest, QueuesInitialClientsAndHandsThemOutOldestFirst) {
  FakeBackend backend;
  LogCapture logs;
  auto [pool, err] = NewPool(3, 5, backend.Clients(), backend.Connections());
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_NE(pool, nullptr);
  // The initial count sets the queue's capacity, not the maximum of 5.
  EXPECT_EQ(pool->Capacity(), 3);
  EXPECT_EQ(pool->Available(), 3);
  EXPECT_EQ(TableSize(pool), 3u);
  // Three clients made within a second: one entry.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{std::string(kCreated)});

  // Each client is dropped here without a Put, so the queue runs empty while the table keeps its
  // entries.
  for (int seq = 1; seq <= 3; ++seq) EXPECT_EQ(ConnOf(Take(*pool)).Seq(), seq);
  EXPECT_EQ(pool->Available(), 0);
  // Taken out, not destroyed: nothing was closed and the table still knows all three.
  EXPECT_EQ(backend.TotalCloses(), 0);
  EXPECT_EQ(TableSize(pool), 3u);
}

// Creation stops at the first failure, but the caller gets both the error and a usable pool
// holding what was made before it.
TEST(PoolNewTest, InitialFailureReturnsThePoolWithTheClientsMadeSoFar) {
  struct Case {
    const char* name;
    // In both of these fields, 0 forces no failure and n fails the nth creation.
    int failConnectionAt;
    int failClientAt;
    bool sameClientEachTime;
    std::string wantErr;
    int64_t wantAvailable;
    // A refused connection leaves nothing to close. When the client cannot be made or is already
    // in the table, the connection just opened for it must be closed, hence #2 in the last two
    // cases.
    std::vector<int> wantClosed;  // sequence numbers of the connections closed
  };
  const Case cases[] = {
      {"first connection fails", 1, 0, false, "fake connection refused #1", 0, {}},
      {"third connection fails", 3, 0, false, "fake connection refused #3", 2, {}},
      {"second client fails", 0, 2, false, "fake client refused #2", 1, {2}},
      {"creator repeats its client", 0, 0, true, "Connection alread exist", 1, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.failConnectionAt = c.failConnectionAt;
    backend.failClientAt = c.failClientAt;
    backend.sameClientEachTime = c.sameClientEachTime;
    LogCapture logs;
    auto [pool, err] = NewPool(3, 3, backend.Clients(), backend.Connections());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(pool->Capacity(), 3);
    EXPECT_EQ(pool->Available(), c.wantAvailable);
    // Nothing has been taken out, so table and queue must agree; a leftover entry for the failed
    // client would show here.
    EXPECT_EQ(TableSize(pool), static_cast<size_t>(c.wantAvailable));
    // Creation entries are limited to one a second, so two clients still give one line.
    EXPECT_EQ(logs.Count(kCreated), c.wantAvailable > 0 ? 1u : 0u);
    EXPECT_EQ(backend.Journal().Order(), c.wantClosed);
  }
}

TEST(PoolEdgeTest, ZeroCapacityPoolHoldsNothing) {
  FakeBackend backend;
  LogCapture logs;
  auto [pool, err] = NewPool(0, 1, backend.Clients(), backend.Connections());
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(pool->Capacity(), 0);
  EXPECT_EQ(pool->Available(), 0);
  EXPECT_TRUE(logs.Lines().empty());

  for (int i = 1; i <= 3; ++i) {
    ClientValue client = Take(*pool);
    EXPECT_EQ(ConnOf(client).Seq(), i) << "every Get makes a new client";
    EXPECT_EQ(TableSize(pool), 1u);
    // The reference is taken before the move, which leaves client null.
    FakeConn& conn = ConnOf(client);
    pool->Put(std::move(client));
    EXPECT_EQ(conn.Closes(), 1) << "every Put destroys its client";
    EXPECT_EQ(TableSize(pool), 0u);
    EXPECT_EQ(pool->Available(), 0);
  }
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{std::string(kCreated)}) << "one a second";
}

// With an initial count of 1, only one client can be idle. The second request is served by making
// another, and that one becomes surplus once both are back.
TEST(PoolEdgeTest, ServerSettingsTwoRequestsAtOnce) {
  FakeBackend backend;
  LogCapture logs;
  auto [pool, err] = NewPool(1, 5, backend.Clients(), backend.Connections());
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(logs.Count(kCreated), 1u);

  ClientValue first = Take(*pool);
  ClientValue second = Take(*pool);
  EXPECT_EQ(ConnOf(first).Seq(), 1) << "the first request gets the idle client";
  EXPECT_EQ(ConnOf(second).Seq(), 2) << "the second gets a new one with a new connection";
  EXPECT_EQ(logs.Count(kCreated), 1u) << "made within a second of the first";
  EXPECT_EQ(TableSize(pool), 2u);

  // Passing copies keeps first and second usable for the checks after the pool has dealt with
  // them.
  pool->Put(first);
  pool->Put(second);
  EXPECT_EQ(pool->Available(), 1);
  EXPECT_EQ(ConnOf(first).Closes(), 0) << "the first back refills the queue";
  EXPECT_EQ(ConnOf(second).Closes(), 1) << "the surplus one is destroyed";
  EXPECT_EQ(TableSize(pool), 1u);
  EXPECT_EQ(Take(*pool), first);
}

// Put looks for room before it consults the table. A client the pool never made is therefore
// queued like any other when there is room, and is found to be unknown only when it has to be
// destroyed.
TEST(PoolEdgeTest, ForeignValueIsDestroyedWhenFullAndQueuedWhenThereIsRoom) {
  FakeBackend backend;
  auto [pool, err] = NewPool(1, 1, backend.Clients(), backend.Connections());
  ASSERT_TRUE(err.ok()) << err.Text();
  ClientValue foreign = testing::MakeFakeClient(nullptr);

  {
    LogCapture logs;
    pool->Put(foreign);  // the queue is full
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"Connection is not exist"});
    EXPECT_EQ(pool->Available(), 1);
    EXPECT_EQ(TableSize(pool), 1u);
    EXPECT_EQ(backend.TotalCloses(), 0);
  }

  // Taking the pool's only idle client empties the single slot for the foreign one.
  ClientValue own = Take(*pool);
  {
    LogCapture logs;
    pool->Put(foreign);  // now there is room
    EXPECT_TRUE(logs.Lines().empty());
    EXPECT_EQ(pool->Available(), 1);
    EXPECT_EQ(Take(*pool), foreign);
    EXPECT_TRUE(logs.Lines().empty()) << "handed out from the queue, not made";
  }
  // The foreign client was taken out again above, so the slot is free and own is queued, not
  // closed.
  pool->Put(own);
  EXPECT_EQ(ConnOf(own).Closes(), 0);
  EXPECT_EQ(TableSize(pool), 1u);
}

TEST(PoolDestroyTest, DrainsOldestFirstAndLeavesAPoolThatMakesAndDestroys) {
  FakeBackend backend;
  auto [pool, err] = NewPool(3, 3, backend.Clients(), backend.Connections());
  ASSERT_TRUE(err.ok()) << err.Text();
  // The queue starts as #1, #2, #3. Taking two and returning #2 puts it behind #3, so the drain
  // order differs from the creation order.
  ClientValue out = Take(*pool);  // #1 is out when Destroy runs
  ClientValue back = Take(*pool);
  pool->Put(back);  // order in the queue now: #3, #2

  LogCapture logs;
  pool->Destroy();
  EXPECT_EQ(backend.Journal().Order(), (std::vector<int>{3, 2}));
  // Capacity drops to 0 after Destroy, which is why later Puts find no room and destroy their
  // clients.
  EXPECT_EQ(pool->Capacity(), 0);
  EXPECT_EQ(pool->Available(), 0);
  EXPECT_EQ(TableSize(pool), 1u) << "the client taken out is still live";
  EXPECT_TRUE(logs.Lines().empty());

  pool->Destroy();
  EXPECT_EQ(backend.Journal().Order(), (std::vector<int>{3, 2})) << "second Destroy does nothing";
  EXPECT_TRUE(logs.Lines().empty());

  pool->Put(out);
  EXPECT_EQ(ConnOf(out).Closes(), 1) << "Put after Destroy destroys";
  EXPECT_EQ(TableSize(pool), 0u);

  for (int i = 1; i <= 3; ++i) {
    ClientValue client = Take(*pool);
    // Three connections were opened at construction, so the new ones are #4, #5 and #6: every Get
    // has to make a client because nothing stays queued.
    EXPECT_EQ(ConnOf(client).Seq(), 3 + i);
    // Zero is also allowed: construction may already have used up this second's creation entry
    // before the capture began.
    EXPECT_LE(logs.Count(kCreated), 1u);
    pool->Put(client);
    EXPECT_EQ(ConnOf(client).Closes(), 1);
    EXPECT_EQ(pool->Available(), 0);
  }
  EXPECT_EQ(TableSize(pool), 0u);
  // Covers all six connections, whichever way they were destroyed: by the drain, by a late Put or
  // by a Put after a fresh Get.
  for (const auto& conn : backend.Conns()) EXPECT_EQ(conn->Closes(), 1) << "#" << conn->Seq();
}

TEST(PoolEdgeTest, TableHoldsOneEntryPerLiveClientHoweverManyComeAndGo) {
  FakeBackend backend;
  auto [pool, err] = NewPool(2, 4, backend.Clients(), backend.Connections());
  ASSERT_TRUE(err.ok()) << err.Text();
  LogCapture logs;  // keep the churn off standard error
  std::vector<ClientValue> held;
  for (int round = 0; round < 50; ++round) {
    // Bursts run from 1 to 7 clients, beyond the two idle slots, so rounds mix reuse, creation and
    // destruction.
    int burst = 1 + round % 7;
    for (int i = 0; i < burst; ++i) held.push_back(Take(*pool));
    EXPECT_EQ(TableSize(pool), held.size() + static_cast<size_t>(pool->Available()));
    // Up to two clients of a burst stay out. Round 2 takes three and returns one; round 14 takes
    // one and returns none, as its bound is 1 - 2 = -1. The held set thus grows over time.
    for (int i = 0; i < burst - round % 3 && !held.empty(); ++i) {
      pool->Put(held.back());
      held.pop_back();
    }
    // Counted from the backend's side, independently of the pool's own bookkeeping.
    int live = backend.Opened() - backend.TotalCloses();
    EXPECT_EQ(TableSize(pool), static_cast<size_t>(live));
    EXPECT_EQ(TableSize(pool), held.size() + static_cast<size_t>(pool->Available()));
  }
  for (ClientValue& client : held) pool->Put(std::move(client));
  // The queue keeps two of the returned clients; the surplus is closed and leaves the table.
  EXPECT_EQ(TableSize(pool), 2u);
  pool->Destroy();
  EXPECT_EQ(TableSize(pool), 0u);
  EXPECT_EQ(backend.TotalCloses(), backend.Opened());
}

TEST(PoolFailureTest, CreateFailures) {
  struct Case {
    const char* name;
    bool withCreator;
    bool withConnectionCreator;
    int failConnectionAt;
    int failClientAt;
    bool sameClientEachTime;
    // Needed for the repeated client: the first Get enters it in the table, and the second, under
    // test, collides with it.
    int getsBefore;  // successful Gets that set the case up
    std::string wantErr;
    std::vector<int> wantClosed;
  };
  const Case cases[] = {
      {"creator absent",
       false,
       true,
       0,
       0,
       false,
       0,
       "ClientCreator is nil, can not create client",
       {}},
      {"both absent",
       false,
       false,
       0,
       0,
       false,
       0,
       "ClientCreator is nil, can not create client",
       {}},
      {"connection creator absent",
       true,
       false,
       0,
       0,
       false,
       0,
       "ConnectionCreator is nil, can not create connection",
       {}},
      {"connection creator fails", true, true, 1, 0, false, 0, "fake connection refused #1", {}},
      {"client creator fails", true, true, 0, 1, false, 0, "fake client refused #1", {1}},
      {"client already in the table", true, true, 0, 0, true, 1, "Connection alread exist", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.failConnectionAt = c.failConnectionAt;
    backend.failClientAt = c.failClientAt;
    backend.sameClientEachTime = c.sameClientEachTime;
    // Built directly: New would refuse absent creators before create could meet them.
    FakeGrpcPool pool(c.withCreator ? backend.Clients() : nullptr,
                      c.withConnectionCreator ? backend.Connections() : nullptr, 0, 1);
    // The pool is built with an initial count of 0, so its queue is empty and every Get must go
    // through creation.
    std::vector<ClientValue> held;
    for (int i = 0; i < c.getsBefore; ++i) held.push_back(Take(pool));

    // Opened after the preparatory Gets, whose creation entry would otherwise break the check for
    // no lines.
    LogCapture logs;
    Result<ClientValue> got = pool.Get();
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.wantErr);
    // A failed Result can still be dereferenced here and yields a null client.
    EXPECT_EQ(*got, nullptr);
    EXPECT_TRUE(logs.Lines().empty()) << "failures are returned, not logged";
    EXPECT_EQ(backend.Journal().Order(), c.wantClosed);
    EXPECT_EQ(pool.ConnectionCountForTesting(), held.size()) << "the table is unchanged";
  }
}

TEST(PoolFailureTest, DestroyFailuresAreLogged) {
  struct Case {
    const char* name;
    bool failClose;
    bool putForeign;  // otherwise a surplus client of the pool's own
    bool viaDestroy;  // otherwise via Put on a full queue
    std::vector<std::string> wantLines;
  };
  const Case cases[] = {
      {"foreign value on a full queue", false, true, false, {"Connection is not exist"}},
      {"close fails on Put", true, false, false, {"fake close failed #2"}},
      {"close succeeds on Put", false, false, false, {}},
      {"close fails while draining",
       true,
       false,
       true,
       {"fake close failed #2", "fake close failed #1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.failClose = c.failClose;
    auto [pool, err] = NewPool(1, 2, backend.Clients(), backend.Connections());
    ASSERT_TRUE(err.ok()) << err.Text();
    // The first Take gets the initial client #1 and empties the queue, so the second makes #2.
    ClientValue first = Take(*pool);
    ClientValue second = Take(*pool);
    pool->Put(first);  // the queue is full again

    LogCapture logs;
    if (c.viaDestroy) {
      pool->Put(second);  // surplus: destroyed at once, #2
      pool->Destroy();    // drains #1
    } else if (c.putForeign) {
      pool->Put(testing::MakeFakeClient(nullptr));
    } else {
      pool->Put(second);
    }
    // The comparison includes order: on the draining case #2 fails at Put, before Destroy reaches
    // #1.
    EXPECT_EQ(logs.Lines(), c.wantLines);
    if (c.putForeign) {
      EXPECT_EQ(backend.TotalCloses(), 0);
      // Destroying a foreign client touches neither of the pool's own: first is idle, second still
      // held.
      EXPECT_EQ(TableSize(pool), 2u);
    } else {
      EXPECT_EQ(ConnOf(second).Closes(), 1);
      EXPECT_EQ(TableSize(pool), c.viaDestroy ? 0u : 1u) << "the entry goes even if Close fails";
    }
  }
}

}  // namespace
}  // namespace morvalen::pool::grpc
