// Scale and soak: 10,000 concurrent idle connections kept alive by the gateway's pings, then a
// sustained mixed load (closed-loop workers and connection churn) beside them, then everyone
// leaves. The figures (memory per idle connection, memory over the soak, descriptors, threads)
// are printed as measurements; what is asserted is correctness (every answer right, no
// connection lost, every connection pinged), memory that stays flat over the soak, and
// descriptors and threads back where they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "tests/reliability/support/harness.h"
#include "tests/reliability/support/swarm.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

// Under ThreadSanitizer the gateway takes minutes to accept 10,000 connections: a smaller crowd
// still runs every path of the test.
constexpr int kIdle = kThreadSanitized ? 2000 : 10000;
constexpr int kWorkers = 64;
constexpr int kChurners = 16;
constexpr auto kSoak = 20s;

struct Peaks {
  uint64_t rss_kib = 0;
  int threads = 0;
  int fds = 0;
  void Note(const ProcStatus& s) {
    rss_kib = std::max(rss_kib, s.rss_kib);
    threads = std::max(threads, s.threads);
    fds = std::max(fds, s.fds);
  }
};

// Sleeps for `span`, sampling the gateway every 100 ms.
void Watch(const GatewayProcess& gateway, std::chrono::milliseconds span, Peaks* peaks) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    peaks->Note(gateway.Status());
    std::this_thread::sleep_for(100ms);
  }
}

// The first line of `text` that holds `mark`, without its date and time.
std::string FirstLineWith(const std::string& text, std::string_view mark) {
  const size_t at = text.find(mark);
  if (at == std::string::npos) return {};
  return text.substr(at, text.find('\n', at) - at);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(ReliabilitySoak, TenThousandIdleConnectionsWithPingsThenMixedLoad) {
  // This process holds one descriptor per connection and so does the gateway, which inherits
  // the limit raised here.
  const uint64_t limit = RaiseFileLimit(kIdle + 4096);
  if (limit < kIdle + 1024) {
    GTEST_SKIP() << "needs " << kIdle + 1024 << " open files; the hard limit allows " << limit;
  }
  ExampleBackendProcess backend(testing::FreePort());
  ASSERT_TRUE(backend.Ready());
  WebsocketSettings ws;
  ws.ping_timeout = 1;  // a ping every 0.9 s
  GatewayProcess gateway(backend.port(), ws);
  ASSERT_TRUE(gateway.Ready());
  ASSERT_TRUE(gateway.WarmUp());

  // The idle crowd and the load on threads of their own, so that the crowd's bursts of pongs do
  // not hold up the load's requests in this process.
  Swarm crowd(gateway.port());
  Swarm load(gateway.port());
  // A first round of the mixed load, so that what the gateway keeps for it is there at rest.
  load.StartWorkers(kWorkers);
  load.StartChurn(kChurners);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(load.StopLoad(20s));
  auto connectedCount = [&] { return gateway.Count("Client have been connected"); };
  auto disconnectedCount = [&] { return gateway.Count("Client have been disconnected"); };
  ASSERT_TRUE(Eventually([&] { return connectedCount() == disconnectedCount(); }, 20s, 50ms));
  std::this_thread::sleep_for(500ms);
  const ProcStatus base = gateway.Status();
  const size_t connected_at_rest = connectedCount();

  // 10,000 idle connections, pinged every 0.9 s and answering with pongs.
  const auto open_start = std::chrono::steady_clock::now();
  ASSERT_EQ(crowd.OpenIdle(kIdle, 256, 120s), kIdle);
  const double open_s = Seconds(std::chrono::steady_clock::now() - open_start);
  ASSERT_TRUE(Eventually([&] { return connectedCount() == connected_at_rest + kIdle; }, 30s, 50ms));
  EXPECT_TRUE(Eventually([&] { return crowd.counters().pinged_twice.load() == kIdle; }, 30s, 50ms))
      << crowd.counters().pinged_twice.load() << " of " << kIdle << " pinged twice";
  const ProcStatus idle = gateway.Status();

  // The mixed load beside them, for a bounded time.
  const int64_t pings_before = crowd.counters().pings.load();
  const int64_t sent_before = load.counters().sent.load();
  const int64_t answered_before = load.counters().answered.load();
  const int64_t churned_before = load.counters().churned.load();
  Peaks peaks;
  load.StartWorkers(kWorkers);
  load.StartChurn(kChurners);
  Watch(gateway, kSoak / 2, &peaks);
  const ProcStatus mid = gateway.Status();
  Watch(gateway, kSoak / 2, &peaks);
  const ProcStatus end = gateway.Status();
  ASSERT_TRUE(load.StopLoad(20s));
  const int64_t pings_during = crowd.counters().pings.load() - pings_before;
  const int64_t sent_during = load.counters().sent.load() - sent_before;
  const int64_t answered_during = load.counters().answered.load() - answered_before;
  const int64_t churned_during = load.counters().churned.load() - churned_before;
  const size_t failed_pings_soak = gateway.Count("ping: ");
  EXPECT_EQ(crowd.IdleWithPings(3 + kSoak / 1s / 4), kIdle) << "idle connections missed pings";

  const Swarm::Counters& n = load.counters();
  EXPECT_EQ(load.FirstWrong(), "");
  EXPECT_EQ(crowd.FirstWrong(), "");
  EXPECT_EQ(n.wrong.load() + crowd.counters().wrong.load(), 0);
  EXPECT_EQ(crowd.counters().dropped.load(), 0);
  EXPECT_EQ(n.open_failed.load() + crowd.counters().open_failed.load(), 0);
  EXPECT_EQ(n.answered.load(), n.sent.load());
  EXPECT_GT(n.churned.load(), 0);
  // Flat over the soak: the second half adds no more than a small tolerance.
  const uint64_t tolerance_kib = std::max<uint64_t>(mid.rss_kib / 20, 8 * 1024);
  if (!kSanitized) {
    EXPECT_LE(end.rss_kib, mid.rss_kib + tolerance_kib);
  }

  // Everyone leaves at once.
  crowd.DropIdle(Swarm::Drop::kMixed);
  EXPECT_TRUE(Eventually([&] { return connectedCount() == disconnectedCount(); }, 60s, 100ms))
      << connectedCount() << " connected, " << disconnectedCount() << " disconnected";
  const int fds_after = WaitForFds(gateway.pid(), base.fds, 60s);
  EXPECT_LE(fds_after, base.fds) << DescribeFds(gateway.pid());
  const ProcStatus after = gateway.Status();

  // A second crowd of the same size fits in what the first one left: nothing was kept per
  // connection that came and went.
  ASSERT_EQ(crowd.OpenIdle(kIdle, 256, 120s), kIdle);
  ASSERT_TRUE(
      Eventually([&] { return connectedCount() == disconnectedCount() + kIdle; }, 30s, 50ms));
  const ProcStatus again = gateway.Status();
  if (!kSanitized) {
    EXPECT_LE(again.rss_kib, std::max(idle.rss_kib, end.rss_kib) + tolerance_kib);
  }
  crowd.DropIdle(Swarm::Drop::kReset);
  EXPECT_TRUE(Eventually([&] { return connectedCount() == disconnectedCount(); }, 60s, 100ms));
  const int fds_final = WaitForFds(gateway.pid(), base.fds, 60s);
  EXPECT_LE(fds_final, base.fds) << DescribeFds(gateway.pid());
  EXPECT_EQ(crowd.counters().dropped.load(), 0);

  // No thread per connection: the gateway's own threads never change, and 10,000 connections add
  // none at all. The RPC library's executor may add a few under the load, up to its own cap.
  const ProcStatus final_status = gateway.Status();
  for (const ProcStatus* s : {&idle, &mid, &end, &after, &again, &final_status}) {
    EXPECT_EQ(s->own_threads, base.own_threads);
  }
  EXPECT_EQ(idle.threads, base.threads);
  EXPECT_EQ(again.threads, after.threads);
  EXPECT_LT(peaks.threads, base.threads + 64);

  auto fresh = OpenClient(gateway.port());
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  ASSERT_TRUE(fresh->SendText(Request("p", "after.soak", {"y"}, 1)).ok());
  auto reply = fresh->ReadMessage(10s);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->payload, ResultAnswer("p", "after.soak", {"y"}, 1));
  EXPECT_TRUE(gateway.Status().alive);
  EXPECT_EQ(gateway.FaultReport(), "");

  const double per_connection = static_cast<double>(idle.rss_kib - base.rss_kib) * 1024 / kIdle;
  std::cout << "[ figures  ] at rest: " << base.rss_kib << " KiB RSS, " << base.fds << " fds, "
            << base.threads << " threads (" << base.own_threads << " own)\n"
            << "[ figures  ] " << kIdle << " idle connections opened in " << open_s
            << " s: " << idle.rss_kib << " KiB RSS (" << static_cast<int64_t>(per_connection)
            << " bytes per connection), " << idle.fds << " fds, " << idle.threads
            << " threads; all pinged twice\n"
            << "[ figures  ] soak of " << kSoak / 1s << " s with " << kWorkers << " workers and "
            << kChurners << " churners beside them: " << sent_during << " requests, "
            << answered_during << " right answers, " << churned_during << " connections churned, "
            << pings_during << " pings to idle connections, " << failed_pings_soak
            << " failed pings logged\n"
            << "[ figures  ] RSS middle " << mid.rss_kib << " KiB, end " << end.rss_kib << " KiB ("
            << static_cast<int64_t>(end.rss_kib) - static_cast<int64_t>(mid.rss_kib)
            << " KiB), peak " << peaks.rss_kib << " KiB; threads " << idle.threads << "/"
            << mid.threads << "/" << end.threads << " (idle/middle/end), peak " << peaks.threads
            << "; fds peak " << peaks.fds << "\n"
            << "[ figures  ] after all left: " << after.rss_kib << " KiB RSS, " << fds_after
            << " fds, " << after.threads << " threads (" << after.own_threads << " own)\n"
            << "[ figures  ] a second crowd of " << kIdle << ": " << again.rss_kib << " KiB RSS, "
            << again.fds << " fds, " << again.threads
            << " threads; after it left: " << final_status.rss_kib << " KiB RSS, " << fds_final
            << " fds\n"
            << "[ figures  ] failed pings logged in all: " << gateway.Count("ping: ") << " "
            << FirstLineWith(gateway.Stderr(), "ping: ") << "\n";
}

}  // namespace
}  // namespace morvalen::reliability
