// The backend is killed (SIGKILL) under load and started again on the same port, while the gateway
// keeps running: every request must get exactly one answer, either its result or the -32000
// answer of an unreachable backend, and results must come back without a restart of the gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "tests/reliability/support/harness.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 16;
constexpr auto kAnswerLimit = 15s;

enum class Phase { kBefore, kDown, kAfter };

// What one client in its closed loop saw.
struct Tally {
  int64_t sent = 0;
  int64_t answered = 0;
  int64_t results = 0;
  std::atomic<int64_t> results_after_restart{0};  // read while the load runs
  int64_t unavailable = 0;
  int64_t transport_closing = 0;
  std::string wrong;  // the first answer that was neither, with its request
};

class Load {
 public:
  Load(int port, std::atomic<Phase>* phase) : port_(port), phase_(phase) {}

  void Start() {
    for (int i = 0; i < kClients; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  const Tally& tally(int i) const { return tallies_[i]; }
  int64_t ResultsAfterRestart() const {
    int64_t n = 0;
    for (const auto& t : tallies_) n += t.results_after_restart.load();
    return n;
  }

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
      if (!client->SendText(Request("p", "load.call", params, id)).ok()) {
        tally.wrong = "send failed at request " + std::to_string(id);
        return;
      }
      auto reply = client->ReadMessage(kAnswerLimit);
      if (!reply.ok()) {
        tally.wrong = "no answer to request " + std::to_string(id) + ": " + reply.error().Text();
        return;
      }
      ++tally.answered;
      if (reply->payload == ResultAnswer("p", "load.call", params, id)) {
        ++tally.results;
        if (phase == Phase::kAfter) {
          ++tally.results_after_restart;
        }
      } else if (reply->payload == UnavailableAnswer("p", id)) {
        ++tally.unavailable;
      } else if (reply->payload == TransportClosingAnswer("p", id)) {
        ++tally.transport_closing;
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

TEST(ReliabilityBackendRestart, EveryRequestIsAnsweredAndResultsReturnAfterRestart) {
  ExampleBackendProcess backend(testing::FreePort());
  ASSERT_TRUE(backend.Ready());
  GatewayProcess gateway(backend.port(), WebsocketSettings{});
  ASSERT_TRUE(gateway.Ready());
  const pid_t gateway_pid = gateway.pid();

  std::atomic<Phase> phase{Phase::kBefore};
  Load load(gateway.port(), &phase);
  load.Start();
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
  Eventually([&] { return load.ResultsAfterRestart() > 0; }, 40s, 5ms);
  const auto first_result = std::chrono::steady_clock::now() - restarted;
  const bool recovered =
      Eventually([&] { return load.ResultsAfterRestart() >= 100 * kClients; }, 40s, 20ms);
  load.Stop();

  int64_t results = 0, after = 0, unavailable = 0, closing = 0;
  for (int i = 0; i < kClients; ++i) {
    const Tally& t = load.tally(i);
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(t.wrong, "");
    EXPECT_EQ(t.sent, t.answered);
    EXPECT_EQ(t.answered, t.results + t.unavailable + t.transport_closing);
    EXPECT_GT(t.results_after_restart, 0);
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
