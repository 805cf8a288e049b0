// The backend is killed (SIGKILL) under load and started again on the same port, while the gateway
// keeps running: every request must get exactly one answer, either its result or the -32000
// answer of an unreachable backend, and results must come back without a restart of the gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "tests/reliability/support/closed_loops.h"
#include "tests/reliability/support/harness.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 16;

enum class Phase { kBefore, kDown, kAfter };

// What one client in its closed loop was answered.
struct Tally {
  std::atomic<int64_t> results{0};
  std::atomic<int64_t> results_after_restart{0};
  std::atomic<int64_t> unavailable{0};
  std::atomic<int64_t> transport_closing{0};
};

// Counts an answer as a result or as one of the two errors of a backend away; false for any other.
bool sortAnswer(const LoopAnswer& a, Tally& t) {
  if (a.payload == ResultAnswer("p", "load.call", a.params, a.id)) {
    ++t.results;
    if (a.phase == static_cast<int>(Phase::kAfter)) ++t.results_after_restart;
  } else if (a.payload == UnavailableAnswer("p", a.id)) {
    ++t.unavailable;
  } else if (a.payload == TransportClosingAnswer("p", a.id)) {
    ++t.transport_closing;
  } else {
    return false;
  }
  return true;
}

TEST(ReliabilityBackendRestart, EveryRequestIsAnsweredAndResultsReturnAfterRestart) {
  ExampleBackendProcess backend(testing::FreePort());
  ASSERT_TRUE(backend.Ready());
  GatewayProcess gateway(backend.port(), WebsocketSettings{});
  ASSERT_TRUE(gateway.Ready());
  const pid_t gateway_pid = gateway.pid();

  std::atomic<Phase> phase{Phase::kBefore};
  Tally tallies[kClients];
  ClosedLoops load(
      gateway.port(), kClients, "load.call", [&] { return static_cast<int>(phase.load()); },
      [&](const LoopAnswer& a) { return sortAnswer(a, tallies[a.client]); });
  const auto resultsAfterRestart = [&] {
    int64_t n = 0;
    for (const auto& t : tallies) n += t.results_after_restart.load();
    return n;
  };
  std::this_thread::sleep_for(1500ms);

  backend.Kill();
  phase = Phase::kDown;
  std::this_thread::sleep_for(2s);

  backend.Restart();
  ASSERT_TRUE(backend.Ready());
  // Answers to requests sent before the backend was back may still be errors; count from here.
  phase = Phase::kAfter;
  const auto restarted = std::chrono::steady_clock::now();
  // The backend connections reconnect with back-off: give them a bounded while.
  Eventually([&] { return resultsAfterRestart() > 0; }, 40s, 5ms);
  const auto first_result = std::chrono::steady_clock::now() - restarted;
  const bool recovered =
      Eventually([&] { return resultsAfterRestart() >= 100 * kClients; }, 40s, 20ms);
  load.Stop();

  int64_t results = 0, after = 0, unavailable = 0, closing = 0;
  for (int i = 0; i < kClients; ++i) {
    const Tally& t = tallies[i];
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(load.client(i).wrong, "");
    EXPECT_EQ(load.client(i).sent, load.client(i).answered);
    EXPECT_EQ(load.client(i).answered, t.results + t.unavailable + t.transport_closing);
    EXPECT_GT(t.results_after_restart.load(), 0);
    results += t.results;
    after += t.results_after_restart;
    unavailable += t.unavailable;
    closing += t.transport_closing;
  }
  EXPECT_TRUE(recovered);
  EXPECT_GT(unavailable + closing, 0) << "the outage was not seen";
  std::cout << "[ figures  ] " << kClients << " clients: " << results << " results (" << after
            << " after the restart), " << unavailable << " \"connection is unavailable\", "
            << closing << " \"transport is closing\", first result "
            << std::chrono::duration_cast<Millis>(first_result).count()
            << " ms after the backend was back\n";

  // The same gateway process served it all.
  EXPECT_EQ(gateway.pid(), gateway_pid);
  EXPECT_TRUE(gateway.Status().alive);
  EXPECT_EQ(gateway.FaultReport(), "");
  auto fresh = OpenClient(gateway.port());
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->SendText(Request("p", "after.all", {"x"}, 1)).ok());
  auto reply = fresh->ReadMessage();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->payload, ResultAnswer("p", "after.all", {"x"}, 1));
}

}  // namespace
}  // namespace morvalen::reliability
