// The gateway against backends behind the target forms of gRpc.Addr: two example backends on
// 127.0.0.2 and 127.0.0.3 behind an ipv4: list share the calls; one is killed under load, calls
// go on succeeding on the other, and once it is started again it is used again; and a backend on a
// unix socket. Every request gets exactly one answer throughout.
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
// Backend B pads its results to this length, so that an answer tells which backend gave it.
constexpr size_t kPaddedResult = 64;

enum class Phase { kBoth, kKilled, kDown, kBack };

std::string answerWith(int64_t id, const std::string& result) {
  return R"({"protocol":"p","result":")" + result + R"(","id":)" + std::to_string(id) + "}";
}

// The answers, by the phase in which their request was sent.
struct Tally {
  std::atomic<int64_t> from_a[4] = {};
  std::atomic<int64_t> from_b[4] = {};
  std::atomic<int64_t> errors[4] = {};

  int64_t Sum(std::atomic<int64_t> (Tally::*what)[4], Phase p) const {
    return (this->*what)[static_cast<int>(p)].load();
  }
  // Counts an answer by the backend that gave it, or as an error; false for any other.
  bool Sort(const LoopAnswer& a) {
    const std::string result = "spread.call(" + a.params[0] + "," + a.params[1] + ")";
    if (a.payload == answerWith(a.id, result)) {
      ++from_a[a.phase];
    } else if (a.payload ==
               answerWith(a.id, result + std::string(kPaddedResult - result.size(), 'x'))) {
      ++from_b[a.phase];
    } else if (a.payload == UnavailableAnswer("p", a.id) ||
               a.payload == TransportClosingAnswer("p", a.id)) {
      ++errors[a.phase];
    } else {
      return false;
    }
    return true;
  }
};

TEST(ReliabilityTargetForms, ListSpreadsCallsAndABackendKilledUnderLoadIsUsedAgainWhenBack) {
  ExampleBackendProcess a("127.0.0.2:" + std::to_string(testing::FreePort()));
  ExampleBackendProcess b("127.0.0.3:" + std::to_string(testing::FreePort()),
                          {"--result-size", std::to_string(kPaddedResult)});
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());
  GatewaySetup setup;
  setup.backend_addr = "ipv4:" + a.addr() + "," + b.addr();
  GatewayProcess gateway(setup);
  ASSERT_TRUE(gateway.Ready());

  std::atomic<Phase> phase{Phase::kBoth};
  Tally tally;
  ClosedLoops load(
      gateway.port(), kClients, "spread.call", [&] { return static_cast<int>(phase.load()); },
      [&](const LoopAnswer& a) { return tally.Sort(a); });
  EXPECT_TRUE(Eventually(
      [&] {
        return tally.Sum(&Tally::from_a, Phase::kBoth) > 200 &&
               tally.Sum(&Tally::from_b, Phase::kBoth) > 200;
      },
      20s));

  a.Kill();
  phase = Phase::kKilled;  // calls in flight on it may fail
  std::this_thread::sleep_for(1s);
  phase = Phase::kDown;
  std::this_thread::sleep_for(2s);

  a.Restart();
  ASSERT_TRUE(a.Ready());
  phase = Phase::kBack;
  const bool used_again =
      Eventually([&] { return tally.Sum(&Tally::from_a, Phase::kBack) > 200; }, 40s, 20ms);
  load.Stop();

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(load.client(i).wrong, "");
    EXPECT_EQ(load.client(i).sent, load.client(i).answered);
  }
  std::cout << "[ figures  ] both up: " << tally.Sum(&Tally::from_a, Phase::kBoth) << " from A, "
            << tally.Sum(&Tally::from_b, Phase::kBoth)
            << " from B; A killed: " << tally.Sum(&Tally::from_b, Phase::kKilled) << " from B, "
            << tally.Sum(&Tally::errors, Phase::kKilled)
            << " errors; A down: " << tally.Sum(&Tally::from_b, Phase::kDown) << " from B, "
            << tally.Sum(&Tally::errors, Phase::kDown)
            << " errors; A back: " << tally.Sum(&Tally::from_a, Phase::kBack) << " from A, "
            << tally.Sum(&Tally::from_b, Phase::kBack) << " from B, "
            << tally.Sum(&Tally::errors, Phase::kBack) << " errors\n";
  // While it is down, every call succeeds on the other.
  EXPECT_GT(tally.Sum(&Tally::from_b, Phase::kDown), 200);
  EXPECT_EQ(tally.Sum(&Tally::from_a, Phase::kDown), 0);
  EXPECT_EQ(tally.Sum(&Tally::errors, Phase::kDown), 0);
  EXPECT_TRUE(used_again) << "the backend that came back got no calls";
  EXPECT_EQ(tally.Sum(&Tally::errors, Phase::kBack), 0);
  EXPECT_TRUE(gateway.Status().alive);
  EXPECT_EQ(gateway.FaultReport(), "");
}

TEST(ReliabilityTargetForms, UnixSocketBackend) {
  testing::TempDir dir;
  const std::string socket = dir.path() + "/backend.sock";
  ExampleBackendProcess backend("unix:" + socket);
  ASSERT_TRUE(backend.Ready());
  for (const std::string& target : {"unix:" + socket, "unix://" + socket}) {
    SCOPED_TRACE(target);
    GatewaySetup setup;
    setup.backend_addr = target;
    GatewayProcess gateway(setup);
    ASSERT_TRUE(gateway.Ready());
    auto client = OpenClient(gateway.port());
    ASSERT_TRUE(client.ok()) << client.error().Text();
    for (int id = 1; id <= 3; ++id) {
      ASSERT_TRUE(client->SendText(Request("p", "unix.call", {"x"}, id)).ok());
      auto reply = client->ReadMessage();
      ASSERT_TRUE(reply.ok()) << reply.error().Text();
      EXPECT_EQ(reply->payload, ResultAnswer("p", "unix.call", {"x"}, id));
    }
    EXPECT_EQ(gateway.FaultReport(), "");
  }
}

}  // namespace
}  // namespace morvalen::reliability
