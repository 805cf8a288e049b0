// A backend that holds some calls for as long as the test wants: while those calls are provably in
// flight, on connections spread over every I/O thread of the gateway, other connections come and
// go and get their answers. Nothing here is timed: the slow calls are released by the test only
// after the fast clients are done, so any fast answer that depended on a slow one would never come.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "tests/reliability/support/harness.h"
#include "tests/support/test_backend.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kSlowClients = 48;  // more than the gateway has I/O threads
constexpr int kFastClients = 8;
constexpr int kFastRequests = 200;

// Holds every call of the method "slow" until Release; answers the rest at once.
class Gate {
 public:
  grpc::Status Serve(const ServerInput& in, ServerOutput* out) {
    if (in.method() == "slow") {
      std::unique_lock lock(mtx_);
      ++held_;
      changed_.notify_all();
      // Bounded, so that a failing test never leaves the backend stuck.
      changed_.wait_for(lock, 60s, [&] { return released_; });
      ++let_go_;
    }
    out->set_result(testing::TestBackend::ExampleResult(in));
    return grpc::Status::OK;
  }
  bool WaitHeld(int n, Millis limit) {
    std::unique_lock lock(mtx_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mtx_);
    released_ = true;
    changed_.notify_all();
  }
  int let_go() {
    std::lock_guard lock(mtx_);
    return let_go_;
  }

 private:
  std::mutex mtx_;
  std::condition_variable changed_;
  int held_ = 0;
  int let_go_ = 0;
  bool released_ = false;
};

struct FastRun {
  std::vector<double> latencies_us;
  std::string wrong;  // the first failure, or ""
};

// kFastClients fresh connections, each sending kFastRequests requests in a closed loop.
FastRun RunFast(int port) {
  std::vector<std::vector<double>> latencies(kFastClients);
  std::vector<std::string> wrong(kFastClients);
  std::vector<std::thread> threads;
  for (int f = 0; f < kFastClients; ++f) {
    threads.emplace_back([&, f] {
      auto c = OpenClient(port);
      if (!c.ok()) {
        wrong[f] = c.error().Text();
        return;
      }
      for (int i = 0; i < kFastRequests; ++i) {
        const std::vector<std::string> params{"f" + std::to_string(f), std::to_string(i)};
        const auto start = std::chrono::steady_clock::now();
        if (!c->SendText(Request("p", "quick.call", params, i)).ok()) {
          wrong[f] = "send failed";
          return;
        }
        auto reply = c->ReadMessage(20s);
        if (!reply.ok() || reply->payload != ResultAnswer("p", "quick.call", params, i)) {
          wrong[f] = reply.ok() ? reply->payload : reply.error().Text();
          return;
        }
        latencies[f].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
      }
    });
  }
  for (auto& t : threads) t.join();
  FastRun run;
  for (int f = 0; f < kFastClients; ++f) {
    run.latencies_us.insert(run.latencies_us.end(), latencies[f].begin(), latencies[f].end());
    if (run.wrong.empty() && !wrong[f].empty())
      run.wrong = "fast client " + std::to_string(f) + ": " + wrong[f];
  }
  return run;
}

std::string Percentiles(std::vector<double> v) {
  if (v.empty()) return "no requests";
  std::sort(v.begin(), v.end());
  auto at = [&](size_t per_mille) {
    return std::to_string(static_cast<int64_t>(v[v.size() * per_mille / 1000]));
  };
  return std::to_string(v.size()) + " requests, latency p50 " + at(500) + " us, p99 " + at(990) +
         " us, max " + std::to_string(static_cast<int64_t>(v.back())) + " us";
}

TEST(ReliabilitySlowBackend, OtherConnectionsAreAnsweredWhileSlowCallsAreInFlight) {
  Gate gate;
  testing::TestBackend backend;
  backend.SetBehaviour(
      [&](const ServerInput& in, ServerOutput* out) { return gate.Serve(in, out); });
  GatewayProcess gateway(backend.port(), WebsocketSettings{});
  ASSERT_TRUE(gateway.Ready());
  const FastRun alone = RunFast(gateway.port());
  ASSERT_EQ(alone.wrong, "");

  std::vector<ws_test::WsTestClient> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    auto c = OpenClient(gateway.port());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_TRUE(c->SendText(Request("p", "hold.slow", {std::to_string(i)}, i)).ok());
    slow.push_back(std::move(*c));
  }
  ASSERT_TRUE(gate.WaitHeld(kSlowClients, 20s));

  // Fresh connections, each in a closed loop, while every slow call is still held.
  const FastRun beside = RunFast(gateway.port());
  EXPECT_EQ(gate.let_go(), 0) << "a slow call ended before the fast clients were done";
  EXPECT_EQ(beside.wrong, "");
  EXPECT_EQ(beside.latencies_us.size(), static_cast<size_t>(kFastClients * kFastRequests));

  gate.Release();
  for (int i = 0; i < kSlowClients; ++i) {
    auto reply = slow[i].ReadMessage(20s);
    ASSERT_TRUE(reply.ok()) << "slow client " << i << ": " << reply.error().Text();
    EXPECT_EQ(reply->payload, ResultAnswer("p", "hold.slow", {std::to_string(i)}, i));
  }

  std::cout << "[ figures  ] fast requests alone: " << Percentiles(alone.latencies_us)
            << "\n[ figures  ] beside " << kSlowClients
            << " held calls: " << Percentiles(beside.latencies_us) << "\n";
  EXPECT_EQ(gateway.FaultReport(), "");
}

}  // namespace
}  // namespace morvalen::reliability
