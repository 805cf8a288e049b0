// Peers that send requests for large answers and then stop reading, with a write deadline
// configured: the gateway must give up on each of them once a response cannot be written in time,
// hold at most one pending response per peer meanwhile (memory stays bounded however many
// requests the peer has queued), and keep serving everyone else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "tests/reliability/support/harness.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kStalledPeers = 16;
constexpr int kRequestsPerPeer = 64;  // 64 MiB of answers per peer, were they all queued
constexpr int64_t kResultSize = 1 << 20;
constexpr int kWriteTimeout = 2;  // seconds

// A 1 MiB answer of the example backend to Request("p", method, params, id).
bool IsPaddedResult(const std::string& payload, std::string_view method,
                    const std::vector<std::string>& params, int64_t id) {
  std::string head = ResultAnswer("p", method, params, id);
  const std::string tail = head.substr(head.rfind("\","));  // ","id":N}
  head.resize(head.size() - tail.size());
  const size_t text = head.size() - std::string_view(R"({"protocol":"p","result":")").size();
  const size_t padding = static_cast<size_t>(kResultSize) - text;
  return payload.size() == head.size() + padding + tail.size() &&
         payload.compare(0, head.size(), head) == 0 &&
         payload.compare(payload.size() - tail.size(), tail.size(), tail) == 0 &&
         std::all_of(payload.begin() + static_cast<ptrdiff_t>(head.size()),
                     payload.end() - static_cast<ptrdiff_t>(tail.size()),
                     [](char c) { return c == 'x'; });
}

TEST(ReliabilityStalledReader, WriteDeadlineDropsPeersThatStopReadingMemoryStaysBounded) {
  ExampleBackendProcess backend(testing::FreePort(),
                                {"--result-size", std::to_string(kResultSize)});
  ASSERT_TRUE(backend.Ready());
  WebsocketSettings ws;
  ws.write_timeout = kWriteTimeout;
  GatewayProcess gateway(backend.port(), ws);
  ASSERT_TRUE(gateway.Ready());
  ASSERT_TRUE(gateway.WarmUp());
  const ProcStatus base = gateway.Status();
  const size_t disconnected_before = gateway.Count("Client have been disconnected");

  // The stalled peers: a tiny receive window, many requests, no reading.
  std::vector<ws_test::WsTestClient> stalled;
  ws_test::ConnectOptions tiny;
  tiny.receive_buffer = 4096;
  const auto stall_start = std::chrono::steady_clock::now();
  for (int p = 0; p < kStalledPeers; ++p) {
    auto c = OpenClient(gateway.port(), tiny);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::string burst;
    for (int i = 0; i < kRequestsPerPeer; ++i) {
      burst += ws_test::EncodeFrame(
          ws_test::TextFrame(Request("p", "big.answer", {"s" + std::to_string(p)}, i)));
    }
    ASSERT_TRUE(c->SendRaw(burst).ok());
    stalled.push_back(std::move(*c));
  }

  // A reading client beside them, served all along, and the gateway's memory sampled meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> served{0};
  std::string wrong;
  std::thread reader([&] {
    auto c = OpenClient(gateway.port());
    if (!c.ok()) {
      wrong = c.error().Text();
      return;
    }
    for (int64_t i = 0; !stop; ++i) {
      if (!c->SendText(Request("p", "big.read", {"r"}, i)).ok()) {
        wrong = "send failed";
        return;
      }
      auto reply = c->ReadMessage(20s);
      if (!reply.ok() || !IsPaddedResult(reply->payload, "big.read", {"r"}, i)) {
        wrong = reply.ok() ? reply->payload.substr(0, 200) : reply.error().Text();
        return;
      }
      ++served;
    }
  });
  uint64_t peak_kib = base.rss_kib;
  const bool all_dropped = Eventually(
      [&] {
        peak_kib = std::max(peak_kib, gateway.Status().rss_kib);
        return gateway.Count("Client have been disconnected") - disconnected_before >=
               static_cast<size_t>(kStalledPeers);
      },
      60s, 20ms);
  const auto stall_time = std::chrono::steady_clock::now() - stall_start;
  const int64_t served_during_stall = served.load();
  // The reader keeps going a little after the last stalled peer is gone.
  Eventually([&] { return served.load() >= served_during_stall + 20; }, 20s);
  stop = true;
  reader.join();

  EXPECT_TRUE(all_dropped);
  EXPECT_EQ(wrong, "");
  EXPECT_GT(served_during_stall, 0);
  // Every stalled peer sees its connection end once it reads again: what the gateway had written
  // before the deadline, then the end of the stream.
  for (int p = 0; p < kStalledPeers; ++p) {
    Error end;
    for (int frames = 0; frames < kRequestsPerPeer + 1 && end.ok(); ++frames) {
      auto frame = stalled[p].ReadFrame(10s);
      if (!frame.ok()) end = frame.error();
    }
    EXPECT_TRUE(stalled[p].eof() || end.Text() == "ws_test_client: connection reset")
        << "peer " << p << ": " << end.Text();
  }
  // At most one answer per peer was ever held: far below what queueing them all would take.
  const uint64_t growth_kib = peak_kib - base.rss_kib;
  const uint64_t queued_kib = kStalledPeers * kRequestsPerPeer * (kResultSize >> 10);
  if (!kSanitized) {
    EXPECT_LT(growth_kib, kStalledPeers * 6 * (kResultSize >> 10) + 32 * 1024);
  }
  std::cout << "[ figures  ] " << kStalledPeers << " stalled peers with " << kRequestsPerPeer
            << " requests of 1 MiB answers each: all dropped after "
            << std::chrono::duration_cast<Millis>(stall_time).count() << " ms (WriteTimeout "
            << kWriteTimeout << " s); RSS " << base.rss_kib << " KiB at rest, peak " << peak_kib
            << " KiB (+" << growth_kib << " KiB; queueing every answer would be +" << queued_kib
            << " KiB); " << served_during_stall
            << " answers of 1 MiB to a reading client meanwhile\n";

  stalled.clear();
  EXPECT_LE(WaitForFds(gateway.pid(), base.fds, 20s), base.fds) << DescribeFds(gateway.pid());
  EXPECT_EQ(gateway.FaultReport(), "");
}

}  // namespace
}  // namespace morvalen::reliability
