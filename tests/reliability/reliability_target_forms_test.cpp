// The gateway against backends behind the target forms of gRpc.Addr: two example backends on
// 127.0.0.2 and 127.0.0.3 behind an ipv4: list share the calls; one is killed under load, calls
// go on succeeding on the other, and once it is started again it is used again; and a backend on a
// unix socket. Every request gets exactly one answer throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "tests/reliability/support/harness.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 16;
constexpr auto kAnswerLimit = 15s;
// Backend B pads its results to this length, so that an answer tells which backend gave it.
constexpr size_t kPaddedResult = 64;

enum class Phase { kBoth, kKilled, kDown, kBack };

std::string answerWith(int64_t id, const std::string& result) {
  return R"({"protocol":"p","result":")" + result + R"(","id":)" + std::to_string(id) + "}";
}

// What the answers of one client were, by the phase in which their request was sent.
struct Tally {
  std::atomic<int64_t> from_a[4] = {};
  std::atomic<int64_t> from_b[4] = {};
  std::atomic<int64_t> errors[4] = {};
  int64_t sent = 0;
  int64_t answered = 0;
  std::string wrong;
};

class Load {
 public:
  Load(int port, std::atomic<Phase>* phase) : port_(port), phase_(phase) {
    for (int i = 0; i < kClients; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~Load() {
    if (!threads_.empty()) Stop();
  }
  int64_t Sum(std::atomic<int64_t> (Tally::*what)[4], Phase p) const {
    int64_t n = 0;
    for (const auto& t : tallies_) n += (t.*what)[static_cast<int>(p)].load();
    return n;
  }
  const Tally& tally(int i) const { return tallies_[i]; }

 private:
  void run(int index) {
    Tally& tally = tallies_[index];
    auto client = OpenClient(port_);
    if (!client.ok()) {
      tally.wrong = "connect: " + client.error().Text();
      return;
    }
    const std::string name = "c" + std::to_string(index);
    for (int64_t id = 1; !stop_; ++id) {
      const Phase phase = phase_->load();
      const std::vector<std::string> params{name, std::to_string(id)};
      ++tally.sent;
      if (!client->SendText(Request("p", "spread.call", params, id)).ok()) {
        tally.wrong = "send failed at request " + std::to_string(id);
        return;
      }
      auto reply = client->ReadMessage(kAnswerLimit);
      if (!reply.ok()) {
        tally.wrong = "no answer to request " + std::to_string(id) + ": " + reply.error().Text();
        return;
      }
      ++tally.answered;
      const std::string result = "spread.call(" + name + "," + std::to_string(id) + ")";
      const int p = static_cast<int>(phase);
      if (reply->payload == answerWith(id, result)) {
        ++tally.from_a[p];
      } else if (reply->payload ==
                 answerWith(id, result + std::string(kPaddedResult - result.size(), 'x'))) {
        ++tally.from_b[p];
      } else if (reply->payload == UnavailableAnswer("p", id) ||
                 reply->payload == TransportClosingAnswer("p", id)) {
        ++tally.errors[p];
      } else if (tally.wrong.empty()) {
        tally.wrong = "request " + std::to_string(id) + " answered " + reply->payload;
      }
    }
  }

  const int port_;
  std::atomic<Phase>* phase_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  Tally tallies_[kClients];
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
  Load load(gateway.port(), &phase);
  EXPECT_TRUE(Eventually(
      [&] {
        return load.Sum(&Tally::from_a, Phase::kBoth) > 200 &&
               load.Sum(&Tally::from_b, Phase::kBoth) > 200;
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
      Eventually([&] { return load.Sum(&Tally::from_a, Phase::kBack) > 200; }, 40s, 20ms);
  load.Stop();

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(load.tally(i).wrong, "");
    EXPECT_EQ(load.tally(i).sent, load.tally(i).answered);
  }
  std::cout << "[ figures  ] both up: " << load.Sum(&Tally::from_a, Phase::kBoth) << " from A, "
            << load.Sum(&Tally::from_b, Phase::kBoth)
            << " from B; A killed: " << load.Sum(&Tally::from_b, Phase::kKilled) << " from B, "
            << load.Sum(&Tally::errors, Phase::kKilled)
            << " errors; A down: " << load.Sum(&Tally::from_b, Phase::kDown) << " from B, "
            << load.Sum(&Tally::errors, Phase::kDown)
            << " errors; A back: " << load.Sum(&Tally::from_a, Phase::kBack) << " from A, "
            << load.Sum(&Tally::from_b, Phase::kBack) << " from B, "
            << load.Sum(&Tally::errors, Phase::kBack) << " errors\n";
  // While it is down, every call succeeds on the other.
  EXPECT_GT(load.Sum(&Tally::from_b, Phase::kDown), 200);
  EXPECT_EQ(load.Sum(&Tally::from_a, Phase::kDown), 0);
  EXPECT_EQ(load.Sum(&Tally::errors, Phase::kDown), 0);
  EXPECT_TRUE(used_again) << "the backend that came back got no calls";
  EXPECT_EQ(load.Sum(&Tally::errors, Phase::kBack), 0);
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
