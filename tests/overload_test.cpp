// Overload protection as an operator turns it on, with the real binary and real clients: the
// connection cap, the handshake rate, the in-flight byte budget, the per-connection request rate,
// the process-wide backend call limit and the memory guard, each asserted by what clients and
// the backend see (counts, order, bounds), never by speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "admin/tests/http_get.h"
#include "backend_api/tests/eventually.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"
#include "websocket/tests/support/ws_test_client.h"

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;
using admin::testing::HttpRequest;
using json = nlohmann::json;
using ws_test::Millis;
using ws_test::WsTestClient;

constexpr auto kLimit = 20s;

bool Eventually(const std::function<bool()>& done) {
  return server_grpc::testing::Eventually(done, kLimit);
}

double Rejections(GatewayProcess& gateway, const std::string& reason) {
  return gateway.Metric("morvalen_handshake_rejections_total{reason=\"" + reason + "\"}");
}

std::string Call(const std::string& method, const std::string& param, int id) {
  return json{{"protocol", "p"}, {"method", method}, {"params", {param}}, {"id", id}}.dump();
}

// The answer's result, or the error's message, or the frame as it came.
std::string ResultOf(const Result<ws_test::Frame>& frame) {
  if (!frame.ok()) return "read failed: " + frame.error().Text();
  const json answer = json::parse(frame->payload, nullptr, false);
  if (answer.is_discarded()) return "not JSON: " + frame->payload.substr(0, 200);
  if (answer.contains("result")) return answer["result"].get<std::string>();
  return "error: " + answer.dump();
}

struct Upgraded {
  WsTestClient client;
  ws_test::HttpResponse answer;
};

// Connects and asks for the upgrade; the answer's status is 0 when the exchange failed.
Upgraded Upgrade(uint16_t port) {
  Upgraded u;
  if (!u.client.Connect("127.0.0.1", port).ok()) return u;
  auto answer = u.client.Handshake();
  if (answer.ok()) u.answer = *answer;
  return u;
}

// Counts calls at the backend at once, and the most there ever were.
class Concurrency {
 public:
  void Enter() {
    const int now = ++current_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --current_; }
  int peak() const { return peak_.load(); }

 private:
  std::atomic<int> current_{0};
  std::atomic<int> peak_{0};
};

TEST(OverloadTest, TheConnectionCapRefusesTheSixthOfFiveAndAdmitsAgainAfterOneCloses) {
  TestBackend backend;
  GatewayProcess gateway(MORVALEN_GATEWAY_BIN, backend.port(),
                         {{"server", {{"MaxConnections", 5}}}});
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();

  std::vector<Upgraded> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(Upgrade(gateway.port()));
    ASSERT_EQ(open.back().answer.status, 101) << i;
  }
  Upgraded sixth = Upgrade(gateway.port());
  EXPECT_EQ(sixth.answer.status, 503);
  EXPECT_EQ(sixth.answer.body, "Websocket Error: too many connections\n");
  EXPECT_EQ(sixth.answer.Header("Retry-After"), "1");
  // A request that fails the handshake checks is told why, not that the gateway is full.
  WsTestClient plain;
  ASSERT_TRUE(plain.Connect("127.0.0.1", gateway.port()).ok());
  ASSERT_TRUE(plain.SendRaw("GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  auto checked = plain.ReadHttpResponse();
  ASSERT_TRUE(checked.ok());
  EXPECT_NE(checked->body.find("'upgrade' token not found"), std::string::npos) << checked->body;
  // Diagnostic pages are not counted.
  EXPECT_EQ(HttpRequest(gateway.port(), "/debug/requests").status, 200);
  // The admitted ones are served.
  ASSERT_TRUE(open[0].client.SendText(Call("t.m", "x", 1)).ok());
  EXPECT_EQ(ResultOf(open[0].client.ReadMessage()), "t.m(x)");

  ASSERT_TRUE(open[4].client.SendClose(1000).ok());
  open.pop_back();
  Upgraded again;
  ASSERT_TRUE(Eventually([&] {
    again = Upgrade(gateway.port());
    return again.answer.status == 101;
  })) << again.answer.status;
  ASSERT_TRUE(again.client.SendText(Call("t.m", "y", 2)).ok());
  EXPECT_EQ(ResultOf(again.client.ReadMessage()), "t.m(y)");
  EXPECT_EQ(Upgrade(gateway.port()).answer.status, 503);

  EXPECT_GE(Rejections(gateway, "too_many_connections"), 2);
  EXPECT_EQ(Rejections(gateway, "connection"), 1);
  EXPECT_TRUE(
      gateway.process().WaitForStderr("Upgrade refused: too many connections (1 since "
                                      "the last entry)\n",
                                      kLimit))
      << gateway.process().Stderr();
}

TEST(OverloadTest, AStormOfHandshakesOpensAboutTheRateAndSpreadsTheRetries) {
  TestBackend backend;
  constexpr int kRate = 20;
  constexpr int kStorm = 150;
  GatewayProcess gateway(MORVALEN_GATEWAY_BIN, backend.port(),
                         {{"server", {{"MaxHandshakeRate", kRate}}}});
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();

  std::vector<Upgraded> opened;
  std::set<std::string> retryAfter;
  int refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStorm; ++i) {
    Upgraded u = Upgrade(gateway.port());
    if (u.answer.status == 101) {
      opened.push_back(std::move(u));
      continue;
    }
    ASSERT_EQ(u.answer.status, 503) << i;
    EXPECT_EQ(u.answer.body, "Websocket Error: too many handshakes\n");
    const std::string after = u.answer.Header("Retry-After");
    EXPECT_TRUE(after >= "1" && after <= "5" && after.size() == 1) << after;
    retryAfter.insert(after);
    ++refused;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The burst, and what the rate added while the storm lasted.
  const int allowed = kRate + static_cast<int>(seconds * kRate) + 1;
  EXPECT_GE(static_cast<int>(opened.size()), kRate);
  EXPECT_LE(static_cast<int>(opened.size()), allowed) << seconds << " s";
  EXPECT_EQ(refused + static_cast<int>(opened.size()), kStorm);
  EXPECT_GE(retryAfter.size(), 3u);
  EXPECT_EQ(Rejections(gateway, "too_many_handshakes"), refused);
  // One entry for the first refusal; the rest within the same second are only counted.
  const std::string err = gateway.process().Stderr();
  EXPECT_NE(err.find("Upgrade refused: too many handshakes (1 since the last entry)\n"),
            std::string::npos);
  size_t entries = 0;
  for (size_t at = err.find("Upgrade refused"); at != std::string::npos;
       at = err.find("Upgrade refused", at + 1)) {
    ++entries;
  }
  EXPECT_LE(entries, static_cast<size_t>(seconds) + 2);
  // Those admitted are served.
  ASSERT_TRUE(opened[0].client.SendText(Call("t.m", "x", 1)).ok());
  EXPECT_EQ(ResultOf(opened[0].client.ReadMessage()), "t.m(x)");
}

TEST(OverloadTest, BigMessagesUnderTheInflightBudgetAreAllAnsweredAndNeverExceedIt) {
  constexpr int kClients = 48;
  constexpr int64_t kMessage = 2 << 20;
  constexpr int64_t kBudget = 16 << 20;
  Concurrency atBackend;
  TestBackend backend;
  // Answers with the parameter's length and its one repeated letter, so that a wrong or
  // mixed-up message shows; holds each call a moment, so that the budget fills.
  backend.SetBehaviour([&](const ServerInput& in, ServerOutput* out) {
    atBackend.Enter();
    std::this_thread::sleep_for(30ms);
    const std::string& p = in.params(0);
    const bool same = std::all_of(p.begin(), p.end(), [&](char c) { return c == p[0]; });
    out->set_result(std::to_string(p.size()) + (same ? std::string(1, p[0]) : "?"));
    atBackend.Leave();
    return grpc::Status::OK;
  });
  GatewayProcess gateway(
      MORVALEN_GATEWAY_BIN, backend.port(),
      {{"websocket",
        {{"MaxMessageSize", kMessage}, {"MaxInflightBytes", kBudget}, {"ReadBufferSize", 65536}}}});
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();

  // The whole message is exactly kMessage bytes, so that the budget holds exactly eight.
  auto message = [&](int i) {
    const std::string shell = Call("big.check", "", i);
    const char letter = static_cast<char>('a' + i % 26);
    const std::string param(static_cast<size_t>(kMessage) - shell.size(), letter);
    return Call("big.check", param, i);
  };
  auto expected = [&](int i) {
    return std::to_string(kMessage - Call("big.check", "", i).size()) +
           static_cast<char>('a' + i % 26);
  };
  {  // One of them first, so that what a single message costs is in the baseline.
    Upgraded warm = Upgrade(gateway.port());
    ASSERT_EQ(warm.answer.status, 101);
    ASSERT_TRUE(warm.client.SendFrame(ws_test::TextFrame(message(0)), Millis(10000)).ok());
    ASSERT_EQ(ResultOf(warm.client.ReadMessage(Millis(10000))), expected(0));
  }
  const uint64_t before = gateway.ProcStatusBytes("VmRSS");

  std::vector<std::string> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Upgraded u = Upgrade(gateway.port());
      if (u.answer.status != 101) {
        answers[i] = "upgrade " + std::to_string(u.answer.status);
        return;
      }
      Error sent = u.client.SendFrame(ws_test::TextFrame(message(i)), Millis(30000));
      answers[i] = sent.ok() ? ResultOf(u.client.ReadMessage(Millis(30000))) : sent.Text();
    });
  }
  double peakInflight = 0;
  double peakWaiting = 0;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peakInflight = std::max(peakInflight, gateway.Metric("morvalen_inflight_bytes"));
      peakWaiting = std::max(peakWaiting, gateway.Metric("morvalen_reads_waiting"));
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  watch.join();
  const uint64_t peak = gateway.ProcStatusBytes("VmHWM");

  RecordProperty("peak_growth_kib", std::to_string((peak - std::min(peak, before)) >> 10));
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], expected(i)) << i;
  EXPECT_LE(atBackend.peak(), 8);
  EXPECT_GE(atBackend.peak(), 2);
  EXPECT_LE(peakInflight, static_cast<double>(kBudget));
  EXPECT_GT(peakWaiting, 0) << "no reader ever waited for the budget";
  EXPECT_EQ(gateway.Metric("morvalen_inflight_bytes"), 0);
  EXPECT_EQ(gateway.Metric("morvalen_reads_waiting"), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators hold freed memory back on purpose; the gateway's own does not.
  EXPECT_LE(peak - std::min(peak, before), static_cast<uint64_t>(3 * kBudget))
      << "peak " << peak / (1 << 20) << " MiB, before " << before / (1 << 20) << " MiB";
#endif
}

TEST(OverloadTest, APipeliningClientIsHeldToItsRateInOrderWhileAnotherIsNot) {
  constexpr int kRate = 10;
  constexpr int kRequests = 40;
  TestBackend backend;
  GatewayProcess gateway(MORVALEN_GATEWAY_BIN, backend.port(),
                         {{"websocket", {{"MaxRequestsPerSecond", kRate}}}});
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();

  Upgraded fast = Upgrade(gateway.port());
  Upgraded other = Upgrade(gateway.port());
  ASSERT_EQ(fast.answer.status, 101);
  ASSERT_EQ(other.answer.status, 101);
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst += ws_test::EncodeFrame(ws_test::TextFrame(Call("t.m", std::to_string(i), i)));
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fast.client.SendRaw(burst).ok());
  std::atomic<int> answered{0};
  std::vector<std::string> results;
  std::thread reader([&] {
    for (int i = 0; i < kRequests; ++i) {
      results.push_back(ResultOf(fast.client.ReadMessage(Millis(10000))));
      ++answered;
    }
  });
  // The other connection has a bucket of its own: it is answered while the first one waits.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(other.client.SendText(Call("o.m", "now", 1)).ok());
  EXPECT_EQ(ResultOf(other.client.ReadMessage(Millis(10000))), "o.m(now)");
  const int answeredMeanwhile = answered.load();
  reader.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(results[i], "t.m(" + std::to_string(i) + ")") << i;
  }
  EXPECT_LT(answeredMeanwhile, kRequests - 5);
  // A burst of the rate, then one request every tenth of a second.
  EXPECT_GE(seconds, double(kRequests - kRate) / kRate - 0.1);
  EXPECT_EQ(gateway.Metric("morvalen_reads_waiting"), 0);
}

TEST(OverloadTest, TheCallLimitHoldsBackendCallsInArrivalOrderAndAnswersThemAll) {
  constexpr int kLimitCalls = 4;
  constexpr int kCallers = 32;
  Concurrency atBackend;
  TestBackend backend;
  backend.SetBehaviour([&](const ServerInput& in, ServerOutput* out) {
    atBackend.Enter();
    std::this_thread::sleep_for(25ms);
    out->set_result(TestBackend::ExampleResult(in));
    atBackend.Leave();
    return grpc::Status::OK;
  });
  GatewayProcess gateway(MORVALEN_GATEWAY_BIN, backend.port(),
                         {{"gRpc", {{"MaxConcurrentCalls", kLimitCalls}}}});
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();

  std::vector<std::string> results(kCallers);
  std::vector<std::thread> threads;
  double peakWaiting = 0;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peakWaiting = std::max(peakWaiting, gateway.Metric("morvalen_backend_calls_waiting"));
      std::this_thread::sleep_for(10ms);
    }
  });
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      Upgraded u = Upgrade(gateway.port());
      if (u.answer.status != 101) return;
      const std::string param = std::to_string(i);
      for (int round = 0; round < 3 && u.client.SendText(Call("c.m", param, round)).ok(); ++round) {
        results[i] += ResultOf(u.client.ReadMessage(Millis(15000))) + ";";
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watch.join();
  for (int i = 0; i < kCallers; ++i) {
    const std::string one = "c.m(" + std::to_string(i) + ");";
    EXPECT_EQ(results[i], one + one + one) << i;
  }
  EXPECT_LE(atBackend.peak(), kLimitCalls);
  EXPECT_EQ(backend.calls(), 3 * kCallers);
  EXPECT_GT(peakWaiting, 0);
  EXPECT_EQ(gateway.Metric("morvalen_backend_calls_waiting"), 0);
}

// A call's time-out runs while it waits for its turn: with every call held for longer than the
// time-out, those that waited are answered with the time-out's record like the one that held the
// turn, none later than its own time-out allows.
TEST(OverloadTest, CallsThatWaitForTheirTurnAreStillBoundedByTheCallTimeout) {
  TestBackend backend;
  backend.SetContextBehaviour([&](grpc::ServerContext* ctx, const ServerInput&, ServerOutput*) {
    for (int i = 0; i < 500 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(5ms);
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  });
  GatewayProcess gateway(MORVALEN_GATEWAY_BIN, backend.port(),
                         {{"gRpc", {{"MaxConcurrentCalls", 1}, {"CallTimeout", 1}}}});
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();
  std::vector<Upgraded> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(Upgrade(gateway.port()));
    ASSERT_EQ(callers.back().answer.status, 101);
    ASSERT_TRUE(callers.back().client.SendText(Call("t.hold", "a", i)).ok());
  }
  ASSERT_TRUE(Eventually([&] { return gateway.Metric("morvalen_backend_calls_waiting") == 2; }));
  for (int i = 0; i < 3; ++i) {
    // Each within its own time-out, not after the calls ahead of it had run theirs.
    const std::string answer = ResultOf(callers[i].client.ReadMessage(Millis(1800)));
    EXPECT_NE(answer.find("context deadline exceeded"), std::string::npos) << i << answer;
    EXPECT_NE(answer.find("\"code\":4"), std::string::npos) << i << answer;
  }
  EXPECT_EQ(gateway.Metric("morvalen_backend_calls_waiting"), 0);
}

TEST(OverloadTest, TheMemoryGuardFlipsReadinessAndRefusesUpgrades) {
  TestBackend backend;
  {  // Far below what any process holds: overloaded from the start.
    GatewayProcess gateway(MORVALEN_GATEWAY_BIN, backend.port(),
                           {{"admin", {{"MaxMemoryMiB", 1}}}});
    ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();
    auto ready = HttpRequest(gateway.admin_port(), "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "overloaded\n");
    Upgraded refused = Upgrade(gateway.port());
    EXPECT_EQ(refused.answer.status, 503);
    EXPECT_EQ(refused.answer.body, "Websocket Error: overloaded\n");
    const std::string after = refused.answer.Header("Retry-After");
    EXPECT_TRUE(after >= "1" && after <= "5" && after.size() == 1) << after;
    EXPECT_EQ(Rejections(gateway, "overloaded"), 1);
    EXPECT_EQ(HttpRequest(gateway.admin_port(), "/healthz").status, 200);
  }
  // Above what it holds when idle: messages held at the backend push it over, and once they are
  // answered and their memory is given back it is ready again.
  uint64_t idleMiB = 0;
  {
    GatewayProcess probe(MORVALEN_GATEWAY_BIN, backend.port(), {});
    ASSERT_TRUE(probe.Ready()) << probe.process().Stderr();
    idleMiB = probe.ProcStatusBytes("VmRSS") >> 20;
  }
  constexpr int kHeld = 6;
  constexpr int64_t kMessage = 3 << 20;
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  backend.SetBehaviour([&](const ServerInput& in, ServerOutput* out) {
    ++held;
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    out->set_result(std::to_string(in.params(0).size()));
    return grpc::Status::OK;
  });
  const uint64_t limitMiB = idleMiB + 12;
  GatewayProcess gateway(
      MORVALEN_GATEWAY_BIN, backend.port(),
      {{"websocket", {{"MaxMessageSize", kMessage}}}, {"admin", {{"MaxMemoryMiB", limitMiB}}}});
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();
  // Ready once its backend connection is (readiness asks for that too).
  ASSERT_TRUE(Eventually([&] {
    return HttpRequest(gateway.admin_port(), "/readyz").status == 200;
  })) << HttpRequest(gateway.admin_port(), "/readyz").body
      << gateway.ProcStatusBytes("VmRSS") / (1 << 20) << " MiB of " << limitMiB;
  // All upgraded first: once the messages are in, upgrades are what the guard refuses.
  std::vector<Upgraded> busy;
  for (int i = 0; i < kHeld; ++i) {
    busy.push_back(Upgrade(gateway.port()));
    ASSERT_EQ(busy.back().answer.status, 101);
  }
  for (int i = 0; i < kHeld; ++i) {
    const std::string shell = Call("m.big", "", i);
    const std::string param(static_cast<size_t>(kMessage) - shell.size() - 8, 'm');
    ASSERT_TRUE(
        busy[i].client.SendFrame(ws_test::TextFrame(Call("m.big", param, i)), Millis(10000)).ok());
  }
  ASSERT_TRUE(Eventually([&] { return held == kHeld; }));
  EXPECT_TRUE(Eventually([&] {
    return HttpRequest(gateway.admin_port(), "/readyz").body == "overloaded\n";
  })) << gateway.ProcStatusBytes("VmRSS") / (1 << 20)
      << " MiB of " << limitMiB;
  EXPECT_EQ(Upgrade(gateway.port()).answer.body, "Websocket Error: overloaded\n");
  release = true;
  for (int i = 0; i < kHeld; ++i) {
    const size_t param = static_cast<size_t>(kMessage) - Call("m.big", "", i).size() - 8;
    EXPECT_EQ(ResultOf(busy[i].client.ReadMessage(Millis(10000))), std::to_string(param)) << i;
  }
  busy.clear();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory from the system on purpose, so only the
  // gateway's own allocator brings the resident memory back down.
  EXPECT_TRUE(Eventually([&] {
    return HttpRequest(gateway.admin_port(), "/readyz").status == 200;
  })) << gateway.ProcStatusBytes("VmRSS") / (1 << 20)
      << " MiB of " << limitMiB;
  EXPECT_EQ(Upgrade(gateway.port()).answer.status, 101);
  EXPECT_NE(gateway.process().Stderr().find("Memory guard: back to normal"), std::string::npos);
#endif
}

}  // namespace
}  // namespace morvalen::testing
