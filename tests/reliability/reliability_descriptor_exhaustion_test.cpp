// A fresh gateway that runs out of descriptors: its limit is below the number of clients, so it
// can open neither every WebSocket connection nor the backend connections its calls need. Every
// request that reaches it must still get exactly one answer (its result or the -32000 answer of an
// unreachable backend), every client it registered must be disconnected once, and once the
// descriptors come back calls must succeed again without waiting out a long back-off.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <latch>
#include <thread>

#include "tests/reliability/support/harness.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 300;
constexpr int kFdLimit = 256;
constexpr int kRounds = 8;  // one request a second per client
constexpr auto kAnswerLimit = 15s;
// A transport refused for want of a descriptor tries again after the first step of its
// back-off (about a second), whatever it went through before.
constexpr auto kRecoveryLimit = 4s;

struct Tally {
  bool connected = false;
  int sent = 0;
  int results = 0;
  int unavailable = 0;
  std::string wrong;  // the first request without its one right answer
};

void runClient(int port, int index, std::chrono::steady_clock::time_point start, Tally& tally) {
  ws_test::ConnectOptions options;
  options.timeout = 5s;
  auto client = OpenClient(port, options);
  if (!client.ok()) return;  // the gateway had no descriptor for it
  tally.connected = true;
  const std::string name = "c" + std::to_string(index);
  for (int id = 1; id <= kRounds; ++id) {
    std::this_thread::sleep_until(start + (id - 1) * 1s);
    const std::vector<std::string> params{name, std::to_string(id)};
    ++tally.sent;
    if (Error e = client->SendText(Request("p", "fd.call", params, id)); !e.ok()) {
      tally.wrong = "send " + std::to_string(id) + ": " + e.Text();
      return;
    }
    auto reply = client->ReadMessage(kAnswerLimit);
    if (!reply.ok()) {
      tally.wrong = "no answer to request " + std::to_string(id) + ": " + reply.error().Text();
      return;
    }
    if (reply->payload == ResultAnswer("p", "fd.call", params, id)) {
      ++tally.results;
    } else if (reply->payload == UnavailableAnswer("p", id)) {
      ++tally.unavailable;
    } else {
      tally.wrong = "request " + std::to_string(id) + " answered " + reply->payload;
      return;
    }
  }
}

// Sends one request after another until one gets its result; how long that took.
std::optional<Millis> timeToFirstResult(int port, Millis limit) {
  const auto start = std::chrono::steady_clock::now();
  auto client = OpenClient(port);
  if (!client.ok()) return std::nullopt;
  for (int id = 1; std::chrono::steady_clock::now() - start < limit; ++id) {
    if (!client->SendText(Request("p", "after.all", {"x"}, id)).ok()) return std::nullopt;
    auto reply = client->ReadMessage();
    if (!reply.ok()) return std::nullopt;
    if (reply->payload == ResultAnswer("p", "after.all", {"x"}, id)) {
      return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(ReliabilityDescriptorExhaustion, EveryRequestIsAnsweredAndCallsRecover) {
  if (kSanitized) {
    // UBSan checks the type of an object before a virtual call by probing its memory through a
    // pipe, and reports a failed probe as a bad object (not to be suppressed): in a process out
    // of descriptors by design that is a false report. The plain build runs this test.
    GTEST_SKIP() << "UBSan's type checks need free descriptors";
  }
  RaiseFileLimit(4 * kClients);
  ExampleBackendProcess backend(testing::FreePort());
  ASSERT_TRUE(backend.Ready());
  GatewaySetup setup;
  setup.backend_addr = "127.0.0.1:" + std::to_string(backend.port());
  setup.websocket.pong_timeout = 10;  // pings every 9 s: a stuck client would show in the log
  setup.fd_limit = kFdLimit;
  GatewayProcess gateway(setup);
  ASSERT_TRUE(gateway.Ready());

  std::vector<Tally> tallies(kClients);
  {
    const auto start = std::chrono::steady_clock::now() + 2s;  // after every client has tried
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] { runClient(gateway.port(), i, start, tallies[i]); });
    }
    for (auto& t : threads) t.join();
  }
  int connected = 0, sent = 0, results = 0, unavailable = 0;
  for (int i = 0; i < kClients; ++i) {
    const Tally& t = tallies[i];
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(t.wrong, "");
    EXPECT_EQ(t.sent, t.results + t.unavailable);
    connected += t.connected;
    sent += t.sent;
    results += t.results;
    unavailable += t.unavailable;
  }
  std::cout << "[ figures  ] " << connected << " of " << kClients << " clients connected, " << sent
            << " requests: " << results << " results, " << unavailable
            << " \"connection is unavailable\"\n";
  EXPECT_GT(connected, 0);
  EXPECT_LT(connected, kClients) << "the descriptor limit was not reached";

  // The test's clients are gone, and with them the descriptors they held in the gateway.
  const std::optional<Millis> recovery = timeToFirstResult(gateway.port(), 20s);
  ASSERT_TRUE(recovery.has_value())
      << "no result after the descriptors came back" << gateway.FaultReport();
  std::cout << "[ figures  ] first result " << recovery->count()
            << " ms after the descriptors came back\n";
  EXPECT_LE(*recovery, kRecoveryLimit);

  // Every client the gateway registered is gone once the test's clients are.
  EXPECT_TRUE(Eventually(
      [&] {
        return gateway.Count("Client have been connected") ==
               gateway.Count("Client have been disconnected");
      },
      20s, 50ms))
      << gateway.Count("Client have been connected") << " connected, "
      << gateway.Count("Client have been disconnected") << " disconnected";

  EXPECT_TRUE(gateway.Status().alive);
  EXPECT_EQ(gateway.FaultReport(), "");
}

// A cold gateway (one warm-up request, so that only one I/O thread has its own backend
// connections) meets a crowd larger than its descriptors allow. The I/O threads cannot open
// connections of their own then; their calls go on a connection that is open, so every request
// that reaches the gateway gets its result while the backend is up. The failure to open is
// logged, at most once a second.
TEST(ReliabilityDescriptorExhaustion, CallsOfAThreadWithoutItsOwnConnectionGoOnAnOpenOne) {
  if (kSanitized) GTEST_SKIP() << "UBSan's type checks need free descriptors";
  constexpr int kCrowd = 400;
  RaiseFileLimit(4 * kCrowd);
  ExampleBackendProcess backend(testing::FreePort());
  ASSERT_TRUE(backend.Ready());
  GatewaySetup setup;
  setup.backend_addr = "127.0.0.1:" + std::to_string(backend.port());
  setup.fd_limit = kFdLimit;
  GatewayProcess gateway(setup);
  ASSERT_TRUE(gateway.Ready());
  {
    auto warm = OpenClient(gateway.port());
    ASSERT_TRUE(warm.ok()) << warm.error().Text();
    ASSERT_TRUE(warm->SendText(Request("p", "warm.up", {}, 1)).ok());
    auto reply = warm->ReadMessage();
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    ASSERT_EQ(reply->payload, ResultAnswer("p", "warm.up", {}, 1));
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> answers(kCrowd);  // empty: the client never got in
  std::atomic<int> connected{0};
  std::latch all_in(kCrowd);  // every client connected, or given up: the crowd is at its largest
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCrowd; ++i) {
      threads.emplace_back([&, i] {
        ws_test::ConnectOptions options;
        options.timeout = 2s;
        auto client = OpenClient(gateway.port(), options);
        all_in.arrive_and_wait();
        if (!client.ok()) return;
        ++connected;
        const std::vector<std::string> params{std::to_string(i)};
        if (!client->SendText(Request("p", "crowd.call", params, i)).ok()) return;
        auto reply = client->ReadMessage(kAnswerLimit);
        answers[i] = reply.ok() ? reply->payload : "no answer: " + reply.error().Text();
      });
    }
    for (auto& t : threads) t.join();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  int results = 0, unavailable = 0;
  std::string wrong;  // the first answer that is not the result
  for (int i = 0; i < kCrowd; ++i) {
    if (answers[i].empty()) continue;
    const std::vector<std::string> params{std::to_string(i)};
    if (answers[i] == ResultAnswer("p", "crowd.call", params, i)) {
      ++results;
      continue;
    }
    unavailable += answers[i] == UnavailableAnswer("p", i);
    if (wrong.empty()) wrong = "client " + std::to_string(i) + " answered " + answers[i];
  }
  const size_t not_opened =
      gateway.Count("Backend connection not opened: socket: Too many open files\n");
  std::cout << "[ figures  ] " << connected << " of " << kCrowd << " clients connected, " << results
            << " results, " << unavailable << " \"connection is unavailable\", " << not_opened
            << " entries of connections not opened in "
            << std::chrono::duration_cast<Millis>(took).count() << " ms\n";
  EXPECT_GT(results, 0);
  EXPECT_EQ(unavailable, 0);
  EXPECT_EQ(wrong, "");
  EXPECT_GE(not_opened, 1u) << "the I/O threads' own connections were all opened";
  // Once a second at most (the count runs until now, so allow the time since the crowd came).
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LE(not_opened, static_cast<size_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 1));
  EXPECT_TRUE(gateway.Status().alive);
  EXPECT_EQ(gateway.FaultReport(), "");
}

}  // namespace
}  // namespace morvalen::reliability
