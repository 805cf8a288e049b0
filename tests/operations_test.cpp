// The gateway binary as an operator runs it: the drain on SIGTERM and SIGINT (requests in flight
// answered, then close frames with 1001, the port refused meanwhile, keep-alive HTTP connections
// closed, exit status 0, the time-out and the second signal), readiness as the backend comes and
// goes, the metrics of real requests read by Prometheus' own parser, and serving behind a log
// pipe that nobody reads or that was closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "admin/tests/http_get.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"
#include "websocket/tests/support/ws_test_client.h"

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;
using admin::testing::HttpRequest;
using json = nlohmann::json;
using ws_test::WsTestClient;

constexpr auto kLimit = 20s;  // for every wait on the gateway

// Holds every call of the method "slow" until Release; "fail" fails with NotFound; the rest are
// answered at once.
class Gate {
 public:
  grpc::Status Serve(const ServerInput& in, ServerOutput* out) {
    if (in.method() == "fail") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing");
    if (in.method() == "slow") {
      std::unique_lock lock(mtx_);
      ++held_;
      changed_.notify_all();
      // Bounded, so that a failing test never leaves the backend stuck.
      changed_.wait_for(lock, 60s, [&] { return released_; });
    }
    out->set_result(TestBackend::ExampleResult(in));
    return grpc::Status::OK;
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mtx_);
    return changed_.wait_for(lock, kLimit, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mtx_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mtx_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

// The backend's calls go through the gate.
void HeldBy(TestBackend& backend, Gate& gate) {
  backend.SetBehaviour(
      [&gate](const ServerInput& in, ServerOutput* out) { return gate.Serve(in, out); });
}

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = kLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// How the test takes the gateway's standard error.
enum class StderrPipe {
  kCollected,  // read all along, for Stderr() and Count()
  kOwned,      // the test holds its read end: read up to the address entry, then as the test likes
};

// The gateway with the drain's time-out and, when not 0, a backend call time-out.
class Gateway : public GatewayProcess {
 public:
  Gateway(int backend_port, int shutdown_timeout, int call_timeout = 0,
          StderrPipe stderr_pipe = StderrPipe::kCollected)
      : GatewayProcess(MORVALEN_GATEWAY_BIN, backend_port,
                       {{"gRpc", {{"CallTimeout", call_timeout}}},
                        {"admin", {{"ShutdownTimeout", shutdown_timeout}}}},
                       stderr_pipe == StderrPipe::kOwned) {}
  // The value of the unlabelled counter `name` in /metrics; -1 when it is not there.
  double Counter(const std::string& name) { return Metric(name); }
  void Signal(int signal) { ::kill(process().pid(), signal); }
};

std::string Call(const std::string& method, int id) {
  return R"({"protocol":"p","method":")" + method + R"(","params":["x"],"id":)" +
         std::to_string(id) + "}";
}
std::string Result(const std::string& method, int id) {
  return R"({"protocol":"p","result":")" + method + "(x)\",\"id\":" + std::to_string(id) + "}";
}

WsTestClient Open(uint16_t port) {
  WsTestClient c;
  Error err = c.Connect("127.0.0.1", port);
  EXPECT_TRUE(err.ok()) << err.Text();
  auto answer = c.Handshake();
  EXPECT_TRUE(answer.ok() && answer->status == 101);
  return c;
}

// The drain's close frame: 1001, then the stream ends once the client has answered it.
void ExpectGoingAway(WsTestClient& c, const std::string& who) {
  auto frame = c.ReadMessage(ws_test::Millis(10000));
  ASSERT_TRUE(frame.ok()) << who << ": " << frame.error().Text();
  ASSERT_EQ(frame->opcode, 8) << who << ": " << frame->payload;
  EXPECT_EQ(frame->CloseCode(), 1001) << who;
  EXPECT_TRUE(c.SendClose(1001).ok()) << who;
  EXPECT_TRUE(c.ExpectEof().ok()) << who;
}

bool Refused(uint16_t port) {
  WsTestClient probe;
  return !probe.Connect("127.0.0.1", port).ok();
}

class DrainTest : public ::testing::TestWithParam<int> {};

TEST_P(DrainTest, AnswersRequestsInFlightThenClosesEveryClientWith1001) {
  Gate gate;
  TestBackend backend;
  HeldBy(backend, gate);
  Gateway gateway(backend.port(), 30);
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();

  constexpr int kBusy = 4, kIdle = 2;
  std::vector<WsTestClient> busy, idle;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(Open(gateway.port()));
    ASSERT_TRUE(busy.back().SendText(Call("t.slow", i)).ok());
  }
  for (int i = 0; i < kIdle; ++i) idle.push_back(Open(gateway.port()));
  ASSERT_TRUE(gate.WaitHeld(kBusy));
  // The handshake's answer may reach a client before the gateway has registered it; its entry in
  // the log comes after.
  ASSERT_TRUE(Eventually(
      [&] { return gateway.Count("Client have been connected\n") == size_t{kBusy + kIdle}; }));

  gateway.Signal(GetParam());
  ASSERT_TRUE(gateway.process().WaitForStderr("draining 6 clients, at most 30s\n", kLimit))
      << gateway.process().Stderr();
  // Clients with nothing in flight are let go at once; the port refuses; readiness says why.
  for (int i = 0; i < kIdle; ++i) ExpectGoingAway(idle[i], "idle " + std::to_string(i));
  EXPECT_TRUE(Eventually([&] { return Refused(gateway.port()); }));
  auto ready = HttpRequest(gateway.admin_port(), "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");

  // A request sent now is never taken up: each busy client gets its one answer, then 1001.
  ASSERT_TRUE(busy[0].SendText(Call("t.late", 99)).ok());
  gate.Release();
  for (int i = 0; i < kBusy; ++i) {
    auto answer = busy[i].ReadMessage(ws_test::Millis(10000));
    ASSERT_TRUE(answer.ok()) << i << ": " << answer.error().Text();
    EXPECT_EQ(answer->payload, Result("t.slow", i));
    ExpectGoingAway(busy[i], "busy " + std::to_string(i));
  }
  auto status = gateway.process().Wait(kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string err = gateway.process().Stderr();
  EXPECT_NE(err.find("Drained: 6 clients closed, 0 dropped\n"), std::string::npos) << err;
  EXPECT_EQ(gateway.Count("Client have been disconnected\n"), 6u) << err;
  EXPECT_EQ(backend.calls(), kBusy);
}

INSTANTIATE_TEST_SUITE_P(Signals, DrainTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

// A keep-alive HTTP connection to 127.0.0.1:port, one request at a time.
class KeptConnection {
 public:
  explicit KeptConnection(uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // The whole answer to GET `target`, headers and body.
  std::string Get(const std::string& target) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::empty_body> request(bhttp::verb::get, target, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    boost::system::error_code ec;
    bhttp::write(socket_, request, ec);
    bhttp::response<bhttp::string_body> response;
    if (!ec) bhttp::read(socket_, buffer_, response, ec);
    if (ec) return "error: " + ec.message();
    std::ostringstream out;
    out << response;
    return out.str();
  }
  // True when the gateway closes the connection within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    socket_.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + limit;
    char byte;
    boost::system::error_code ec;
    while (std::chrono::steady_clock::now() < until) {
      socket_.read_some(boost::asio::buffer(&byte, 1), ec);
      if (ec == boost::asio::error::eof) return true;
      if (ec != boost::asio::error::would_block) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Plain HTTP keep-alive connections drain too: an idle one to the gateway's port is closed when
// the drain begins, while a client still waits for its answer; the admin listener's keep-alive
// connections go on serving (the balancer reads "draining" there) until the gateway ends.
TEST(KeepAliveDrainTest, IdleConnectionsCloseAndTheAdminListenerServesToTheEnd) {
  Gate gate;
  TestBackend backend;
  HeldBy(backend, gate);
  Gateway gateway(backend.port(), 30);
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();
  KeptConnection page(gateway.port());
  EXPECT_NE(page.Get("/debug/requests").find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_TRUE(
      Eventually([&] { return HttpRequest(gateway.admin_port(), "/readyz").status == 200; }));
  KeptConnection probe(gateway.admin_port());
  EXPECT_NE(probe.Get("/readyz").find("HTTP/1.1 "), std::string::npos);
  WsTestClient busy = Open(gateway.port());
  ASSERT_TRUE(busy.SendText(Call("t.slow", 1)).ok());
  ASSERT_TRUE(gate.WaitHeld(1));

  gateway.Signal(SIGTERM);
  EXPECT_TRUE(page.ClosedWithin(10s));
  const std::string draining = probe.Get("/readyz");
  EXPECT_NE(draining.find("HTTP/1.1 503"), std::string::npos) << draining;
  EXPECT_NE(draining.find("\r\n\r\ndraining\n"), std::string::npos) << draining;
  EXPECT_TRUE(gateway.process().Wait(500ms) == std::nullopt) << "ended before its client";

  gate.Release();
  auto answer = busy.ReadMessage(ws_test::Millis(10000));
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer->payload, Result("t.slow", 1));
  ExpectGoingAway(busy, "busy");
  EXPECT_TRUE(probe.ClosedWithin(10s));
  auto status = gateway.process().Wait(kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// A call the backend never answers holds its client: after the time-out it is dropped, and the
// process still ends with 0. `second_signal` cuts the (long) drain short instead.
void RunStuckDrain(int shutdown_timeout, bool second_signal) {
  Gate gate;
  TestBackend backend;
  HeldBy(backend, gate);
  Gateway gateway(backend.port(), shutdown_timeout);
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();
  WsTestClient stuck = Open(gateway.port());
  WsTestClient idle = Open(gateway.port());
  ASSERT_TRUE(stuck.SendText(Call("t.slow", 1)).ok());
  ASSERT_TRUE(gate.WaitHeld(1));

  gateway.Signal(SIGTERM);
  ExpectGoingAway(idle, "idle");
  if (second_signal) {
    ASSERT_TRUE(gateway.process().WaitForStderr("draining", kLimit));
    gateway.Signal(SIGTERM);
  }
  // Well inside a long time-out when the second signal ended it.
  auto status = gateway.process().Wait(second_signal ? 10s : kLimit);
  gate.Release();
  ASSERT_TRUE(status.has_value()) << gateway.process().Stderr();
  EXPECT_EQ(*status, 0);
  const std::string err = gateway.process().Stderr();
  EXPECT_NE(err.find("Drained: 1 clients closed, 1 dropped\n"), std::string::npos) << err;
  EXPECT_EQ(gateway.Count("Client have been disconnected\n"), 1u) << err;
  EXPECT_TRUE(stuck.ExpectEof().ok());
}

TEST(DrainTimeoutTest, WhatIsStillOpenAfterTheTimeoutIsDropped) { RunStuckDrain(1, false); }

TEST(DrainTimeoutTest, ASecondSignalEndsTheDrainAtOnce) { RunStuckDrain(120, true); }

TEST(ReadinessTest, FollowsTheBackend) {
  const int backend_port = FreePort();
  Gateway gateway(backend_port, 10);
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();
  auto ready = [&] { return HttpRequest(gateway.admin_port(), "/readyz"); };
  EXPECT_EQ(ready().status, 503);
  EXPECT_EQ(ready().body, "backend unavailable\n");

  TestBackend backend(backend_port);
  WsTestClient c = Open(gateway.port());
  int id = 0;
  // A call that succeeds shows the backend reachable, whatever the connection's state says.
  EXPECT_TRUE(Eventually([&] {
    if (!c.SendText(Call("t.m", ++id)).ok()) return false;
    auto answer = c.ReadMessage();
    return answer.ok() && answer->payload == Result("t.m", id) && ready().status == 200;
  }));
  EXPECT_EQ(ready().body, "ok\n");

  backend.Stop();
  EXPECT_TRUE(Eventually([&] { return ready().status == 503; }, 30s));
  EXPECT_EQ(ready().body, "backend unavailable\n");
  backend.Start();
  EXPECT_TRUE(Eventually(
      [&] {
        if (!c.SendText(Call("t.m", ++id)).ok()) return false;
        auto answer = c.ReadMessage();
        return answer.ok() && ready().status == 200;
      },
      30s));
}

// A call the backend does not answer in gRpc.CallTimeout is cancelled on the wire (the backend
// sees its call cancelled) and answered with DeadlineExceeded; a quick one is answered as ever.
TEST(CallDeadlineTest, ACallNotAnsweredInTimeIsCancelledAndFailsWithDeadlineExceeded) {
  TestBackend backend;
  std::atomic<int> cancelled{0};
  backend.SetContextBehaviour(
      [&](grpc::ServerContext* ctx, const ServerInput& in, ServerOutput* out) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (in.method() == "slow" && std::chrono::steady_clock::now() < until) {
          if (ctx->IsCancelled()) {
            ++cancelled;
            return grpc::Status::CANCELLED;
          }
          std::this_thread::sleep_for(5ms);
        }
        out->set_result(TestBackend::ExampleResult(in));
        return grpc::Status::OK;
      });
  Gateway gateway(backend.port(), 10, 1);
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();
  WsTestClient c = Open(gateway.port());
  ASSERT_TRUE(c.SendText(Call("t.m", 1)).ok());
  auto quick = c.ReadMessage();
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->payload, Result("t.m", 1));

  ASSERT_TRUE(c.SendText(Call("t.slow", 2)).ok());
  auto late = c.ReadMessage(ws_test::Millis(15000));
  ASSERT_TRUE(late.ok()) << late.error().Text();
  EXPECT_EQ(late->payload, R"({"protocol":"p","error":{"code":-32000,"message":"rpc error: code = )"
                           R"(DeadlineExceeded desc = context deadline exceeded","data":{"code":4,)"
                           R"("message":"context deadline exceeded"}},"id":2})");
  EXPECT_TRUE(Eventually([&] { return cancelled.load() == 1; }));
  // The connection goes on serving.
  ASSERT_TRUE(c.SendText(Call("t.m", 3)).ok());
  auto after = c.ReadMessage();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->payload, Result("t.m", 3));
}

// The families of /metrics as Prometheus' Python client reads them.
json Scrape(uint16_t admin_port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(admin_port) + "/metrics";
  const std::string command =
      std::string(MORVALEN_SYSTEM_PYTHON) + " " + MORVALEN_PARSE_METRICS + " " + url;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return json();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return json();
  return json::parse(out);
}

// The value of the sample `name` whose labels hold `labels`; -1 when there is none.
double Sample(const json& scrape, const std::string& name, const json& labels = json::object()) {
  for (const auto& family : scrape["families"]) {
    for (const auto& sample : family["samples"]) {
      if (sample[0] != name) continue;
      bool match = true;
      for (const auto& [key, value] : labels.items())
        match = match && sample[1].value(key, "") == value;
      if (match && sample[2].is_number()) return sample[2].get<double>();
    }
  }
  return -1;
}

TEST(GatewayMetricsTest, RealRequestsAreCounted) {
  ASSERT_EQ(::access(MORVALEN_SYSTEM_PYTHON, X_OK), 0) << "scripts/setup-tests installs python3";
  Gate gate;
  TestBackend backend;
  HeldBy(backend, gate);
  Gateway gateway(backend.port(), 10);
  ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();

  WsTestClient c = Open(gateway.port());
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(c.SendText(Call("t.m", id)).ok());
    auto answer = c.ReadMessage();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->payload, Result("t.m", id));
  }
  ASSERT_TRUE(c.SendText(Call("t.fail", 4)).ok());
  auto failed = c.ReadMessage();
  ASSERT_TRUE(failed.ok());
  EXPECT_NE(failed->payload.find("code = NotFound"), std::string::npos) << failed->payload;
  // No "." in the method: no answer, and the client is let go.
  WsTestClient gone = Open(gateway.port());
  ASSERT_TRUE(gone.SendText(Call("nodot", 5)).ok());
  EXPECT_TRUE(gone.ExpectEof().ok());
  // A plain GET of /rpc is refused by the Connection check.
  WsTestClient plain;
  ASSERT_TRUE(plain.Connect("127.0.0.1", gateway.port()).ok());
  ASSERT_TRUE(plain.SendRaw("GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  auto refused = plain.ReadHttpResponse();
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 503);

  json scrape;
  // The disconnect of the client without "." is counted on its way out: wait for it.
  ASSERT_TRUE(Eventually([&] {
    scrape = Scrape(gateway.admin_port());
    return Sample(scrape, "morvalen_connections") == 1;
  })) << scrape.dump();
  EXPECT_EQ(Sample(scrape, "morvalen_connections_total"), 2);
  EXPECT_EQ(Sample(scrape, "morvalen_requests_total", {{"outcome", "result"}}), 3);
  EXPECT_EQ(Sample(scrape, "morvalen_requests_total", {{"outcome", "backend_error"}}), 1);
  EXPECT_EQ(Sample(scrape, "morvalen_requests_total", {{"outcome", "no_answer"}}), 1);
  EXPECT_EQ(Sample(scrape, "morvalen_requests_total", {{"outcome", "no_client"}}), 0);
  EXPECT_EQ(Sample(scrape, "morvalen_backend_errors_total", {{"code", "NotFound"}}), 1);
  EXPECT_EQ(Sample(scrape, "morvalen_backend_errors_total", {{"code", "Unavailable"}}), 0);
  EXPECT_EQ(Sample(scrape, "morvalen_request_duration_seconds_count"), 5);
  EXPECT_EQ(Sample(scrape, "morvalen_backend_call_duration_seconds_count"), 4);
  EXPECT_EQ(Sample(scrape, "morvalen_handshake_rejections_total", {{"reason", "connection"}}), 1);
  EXPECT_EQ(Sample(scrape, "morvalen_handshake_rejections_total", {{"reason", "method"}}), 0);
  EXPECT_GE(Sample(scrape, "morvalen_backend_connections", {{"state", "ready"}}), 1);
  EXPECT_EQ(Sample(scrape, "morvalen_backend_connections", {{"state", "shutdown"}}), 0);
  EXPECT_EQ(Sample(scrape, "morvalen_log_dropped_total"), 0);
  EXPECT_GT(Sample(scrape, "process_open_fds"), 0);
}

// Standard error on a pipe that nobody reads any more: a megabyte of entries queued, then every
// further entry is dropped and counted, and serving goes on. Clients' coming and going fill the
// queue, two entries each (about 12,000 connections).
TEST(LogPipeTest, AStandardErrorNobodyReadsHoldsUpNoClient) {
  TestBackend backend;
  Gateway gateway(backend.port(), 10, 0, StderrPipe::kOwned);
  ASSERT_TRUE(gateway.Ready());
  WsTestClient before = Open(gateway.port());
  ASSERT_TRUE(before.SendText(Call("t.m", 1)).ok());
  auto first = before.ReadMessage();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->payload, Result("t.m", 1));

  // Connections that reach their 101 and reset at once, until entries are being dropped; bounded
  // in count and time.
  constexpr int kThreads = 8, kMaxConnections = 40000;
  std::atomic<int> opened{0};
  std::atomic<bool> stop{false};
  std::string failure;
  std::mutex failure_mtx;
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<std::thread> churners;
  for (int t = 0; t < kThreads; ++t) {
    churners.emplace_back([&] {
      ws_test::ConnectOptions quick;
      quick.timeout = ws_test::Millis(3000);
      while (!stop && opened.fetch_add(1) < kMaxConnections) {
        WsTestClient c;
        Error err = c.Connect("127.0.0.1", gateway.port(), quick);
        auto answer = err.ok() ? c.Handshake("/rpc", {}, quick.timeout)
                               : morvalen::Result<ws_test::HttpResponse>(err);
        if (!answer.ok() || answer->status != 101) {
          std::lock_guard lock(failure_mtx);
          failure = answer.ok() ? answer->head : answer.error().Text();
          stop = true;
          return;
        }
        c.Reset();
      }
    });
  }
  double dropped = -1;
  while (!stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    dropped = gateway.Counter("morvalen_log_dropped_total");
    if (dropped >= 1000 || opened >= kMaxConnections) stop = true;
  }
  stop = true;
  for (auto& t : churners) t.join();
  ASSERT_EQ(failure, "") << "after " << opened << " connections";
  ASSERT_GT(dropped, 0) << "after " << opened << " connections";
  std::cout << "[ figures  ] " << std::min(opened.load(), kMaxConnections) << " connections, "
            << dropped << " entries dropped\n";

  // The client from before and a new one are served; the process is alive and says so.
  ASSERT_TRUE(before.SendText(Call("t.m", 2)).ok());
  auto second = before.ReadMessage(ws_test::Millis(5000));
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(second->payload, Result("t.m", 2));
  WsTestClient after = Open(gateway.port());
  ASSERT_TRUE(after.SendText(Call("t.m", 3)).ok());
  auto third = after.ReadMessage(ws_test::Millis(5000));
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ(third->payload, Result("t.m", 3));
  EXPECT_EQ(HttpRequest(gateway.admin_port(), "/healthz").status, 200);

  // Once the pipe is read again, the drops are told of in an entry of the logger's own.
  const std::string drained =
      gateway.ReadStderrPipe(" log entries dropped\n", kLimit, /*anywhere=*/true);
  std::smatch m;
  const std::regex told(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\d+) log entries dropped\n)");
  ASSERT_TRUE(std::regex_search(drained, m, told))
      << drained.substr(drained.size() > 2000 ? drained.size() - 2000 : 0);
  EXPECT_GE(std::stod(m[1]), dropped);
  EXPECT_EQ(drained.find("Sanitizer"), std::string::npos)
      << drained.substr(drained.find("Sanitizer"));
}

// Standard error's pipe closed by its reader: entries fail and are dropped and counted, but the
// gateway serves on (a broken pipe is no signal to end on) and drains on SIGTERM as ever.
TEST(LogPipeTest, AClosedStandardErrorStopsNothing) {
  TestBackend backend;
  Gateway gateway(backend.port(), 10, 0, StderrPipe::kOwned);
  ASSERT_TRUE(gateway.Ready());
  gateway.process().CloseStderrPipe();
  for (int id = 1; id <= 3; ++id) {
    WsTestClient c = Open(gateway.port());
    ASSERT_TRUE(c.SendText(Call("t.m", id)).ok());
    auto answer = c.ReadMessage();
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    EXPECT_EQ(answer->payload, Result("t.m", id));
  }
  // Each client's coming and going is an entry that standard error refused.
  EXPECT_TRUE(Eventually([&] { return gateway.Counter("morvalen_log_dropped_total") >= 6; }))
      << gateway.Counter("morvalen_log_dropped_total");
  EXPECT_EQ(gateway.process().Wait(0ms), std::nullopt) << "the gateway ended";
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.process().Wait(kLimit), 0);
}

}  // namespace
}  // namespace morvalen::testing
