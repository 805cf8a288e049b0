// Backend connections: opening while the backend is down, failing fast, recovering, closing, a
// transport lost under a call, and the shared channels under many handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "backend_api/conn_handle.h"
#include "backend_api/status.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/tests/tcp_forwarder.h"
#include "backend_api/tests/test_server.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {
namespace {

using testing::Answer;
using testing::ExecOnce;
using testing::Input;
using testing::MustDial;
using testing::TcpForwarder;
using testing::TestServer;

// Drives real client connections against ports of this machine and compares the resulting errors
// letter by letter. Most tests create a BackendClient, dial a handle, make a stub on it and run
// Exec coroutines to their end. Failures that read the same to a caller are told apart underneath,
// through the handle's id, its transport's state and the trace window. Two tests dial a closed
// port first and start a server on that same number later, so one handle meets the backend both
// down and up. Polling loops are bounded, so a recovery that never comes fails an expectation and
// does not hang.
constexpr const char* kUnavailableText =
    "rpc error: code = Unavailable desc = grpc: the connection is unavailable";
// Shared by three situations: a call cut off by Close, a call made after Close, and a second Close
// on the same handle.
constexpr const char* kClosingText =
    "rpc error: code = Canceled desc = grpc: the client connection is closing";

// A port on 127.0.0.1 that nothing listens on: bound once to have one picked, then released.
int closedPort() {
  // The context is never run, because the acceptor binds and listens synchronously in its
  // constructor. Port 0 asks the system to choose, so the number has to be read back from the
  // endpoint. The acceptor closes on return, which leaves the port free for a server started on it
  // later.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The newest finished call of this connection in the trace window.
std::optional<CallRecord> lastCallOf(const BackendClient& backend, uint64_t conn_id) {
  // Failed calls are searched first and the first match wins, so a success is returned only when
  // no failure of this connection is listed. That suits the one caller, whose calls all fail.
  TraceSnapshot s = backend.traces().Snapshot();
  for (auto* list : {&s.recent_failed, &s.recent_ok}) {
    for (const CallRecord& r : *list) {
      if (r.conn_id == conn_id) return r;
    }
  }
  return std::nullopt;
}

// The cast is not checked at run time: use it only on connections that really are a ConnHandle, as
// the tests take the dialled ones to be.
uint64_t connId(const std::shared_ptr<ClientConn>& cc) {
  return static_cast<ConnHandle&>(*cc).id();
}

Transport& transportOf(const std::shared_ptr<ClientConn>& cc) {
  return static_cast<ConnHandle&>(*cc).transport();
}

// Runs `calls` Execs side by side on one io_context and returns their results in order.
std::vector<Result<ExecOutput>> execAll(
    std::vector<std::shared_ptr<MorvalenApiServerClient>> stubs) {
  boost::asio::io_context io;
  std::vector<std::optional<Result<ExecOutput>>> outs(stubs.size());
  for (size_t i = 0; i < stubs.size(); ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          outs[i].emplace(co_await stubs[i]->Exec(CallContext{}, EncodeInput(Input("t", "m", {}))));
        },
        boost::asio::detached);
  }
  io.run();
  std::vector<Result<ExecOutput>> results;
  for (auto& o : outs) results.push_back(o ? *o : Result<ExecOutput>(Error::New("not done")));
  return results;
}

// A dead port is no reason for Dial to fail: connecting goes on apart from it, and the outage
// shows only in the calls. Four spellings of the same target must all be accepted.
TEST(BackendApiConnTest, DialNeverWaitsNorFailsForABackendThatIsDown) {
  BackendClient backend;
  int port = closedPort();
  for (const std::string& target :
       {"127.0.0.1:" + std::to_string(port), "dns:///127.0.0.1:" + std::to_string(port),
        "ipv4:127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)}) {
    Result<std::shared_ptr<ClientConn>> cc = Dial(backend, target);
    ASSERT_TRUE(cc.ok()) << target;
    ASSERT_NE(*cc, nullptr);
    EXPECT_TRUE((*cc)->Close().ok()) << target;  // closing one that never connected is no error
  }
}

TEST(BackendApiConnTest, DownBackendFailsWithTheFixedTextAndFailsFast) {
  BackendClient backend;
  int port = closedPort();
  auto cc = MustDial(backend, "127.0.0.1:" + std::to_string(port));
  auto stub = NewMorvalenApiServerClient(cc);
  // The first call may wait for the first connection attempt; it fails all the same.
  Result<ExecOutput> first = ExecOnce(*stub, Input("t", "m", {}));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), kUnavailableText);
  ASSERT_NE(StatusOf(first.error()), nullptr);
  EXPECT_EQ(StatusOf(first.error())->code, 14);
  EXPECT_EQ(StatusOf(first.error())->message, "grpc: the connection is unavailable");

  // While the connection is in transient failure, calls are refused before anything is sent.
  bool refused_at_once = false;
  for (int i = 0; i < 50 && !refused_at_once; ++i) {
    Result<ExecOutput> out = ExecOnce(*stub, Input("t", "m", {}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), kUnavailableText);
    std::optional<CallRecord> rec = lastCallOf(backend, connId(cc));
    ASSERT_TRUE(rec.has_value());
    refused_at_once = rec->events[0].kind == CallEventKind::kNotSent;
  }
  EXPECT_TRUE(refused_at_once);
  EXPECT_TRUE(cc->Close().ok());
}

TEST(BackendApiConnTest, RecoversWhenTheBackendComesBack) {
  BackendClient backend;
  int port = closedPort();
  auto cc = MustDial(backend, "127.0.0.1:" + std::to_string(port));
  auto stub = NewMorvalenApiServerClient(cc);
  Result<ExecOutput> down = ExecOnce(*stub, Input("t", "m", {}));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Text(), kUnavailableText);

  TestServer server;
  server.Start(port);
  server.SetBehaviour([](const std::string&) { return TestServer::Result("back"); });
  // The connection retries by itself with the library's back-off (about a second at first);
  // calls keep failing fast until it is ready again.
  bool recovered = false;
  for (int i = 0; i < 300 && !recovered; ++i) {
    Result<ExecOutput> out = ExecOnce(*stub, Input("t", "m", {}));
    if (out.ok()) {
      recovered = true;
      EXPECT_EQ(out->result, "back");
    } else {
      EXPECT_EQ(out.error().Text(), kUnavailableText);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(cc->Close().ok());
}

TEST(BackendApiConnTest, HandlesOpenedOnceTheBackendIsBackDoNotFailFast) {
  BackendClient backend;
  int port = closedPort();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  std::vector<std::shared_ptr<ClientConn>> down;
  std::vector<std::shared_ptr<MorvalenApiServerClient>> down_stubs;
  for (int i = 0; i < 16; ++i) {
    down.push_back(MustDial(backend, target));
    down_stubs.push_back(NewMorvalenApiServerClient(down.back()));
  }
  for (const auto& r : execAll(down_stubs)) ASSERT_FALSE(r.ok());
  // Long enough for the connections' back-offs to drift apart: after the backend is back, some
  // reconnect at once and others only seconds later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  TestServer server;
  server.Start(port);
  server.SetBehaviour([](const std::string&) { return TestServer::Result("back"); });
  // Wait for the first of those handles to recover: its own connection was made again.
  bool back = false;
  for (int i = 0; i < 600 && !back; ++i) {
    std::vector<Result<ExecOutput>> outs = execAll(down_stubs);
    back = std::any_of(outs.begin(), outs.end(), [](const auto& r) { return r.ok(); });
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(back);

  // The others follow as soon as their connections are made again, not when their back-off
  // would have ended (seconds later for some), and handles opened now reach the backend.
  bool none_waiting = false;
  for (int i = 0; i < 30 && !none_waiting; ++i) {
    none_waiting = std::none_of(down.begin(), down.end(), [](const auto& c) {
      return transportOf(c).State() == TransportState::kTransientFailure;
    });
    if (!none_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(none_waiting);
  for (const auto& r : execAll(down_stubs)) EXPECT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::shared_ptr<ClientConn>> fresh;
  std::vector<std::shared_ptr<MorvalenApiServerClient>> stubs;
  for (int i = 0; i < 2 * kTransportsPerTarget; ++i) {
    fresh.push_back(MustDial(backend, target));
    stubs.push_back(NewMorvalenApiServerClient(fresh.back()));
  }
  for (const auto& r : execAll(stubs)) EXPECT_TRUE(r.ok()) << r.error().Text();
  for (auto& c : fresh) EXPECT_TRUE(c->Close().ok());
  for (auto& c : down) EXPECT_TRUE(c->Close().ok());
}

TEST(BackendApiConnTest, ConnectsInTheBackgroundWithoutACall) {
  BackendClient backend;
  TestServer server;
  server.Start();
  auto cc = MustDial(backend, server.address());
  auto& channel = static_cast<ConnHandle&>(*cc).transport();
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    // Reading the state sends no call, so readiness can only come from the dialling itself. The
    // count of 0 calls below confirms it.
    ready = channel.State() == TransportState::kReady;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ready);
  EXPECT_EQ(server.calls(), 0u);
  EXPECT_TRUE(cc->Close().ok());
}

TEST(BackendApiConnTest, CloseCancelsCallsInFlightAndFailsLaterOnes) {
  BackendClient backend;
  TestServer server;
  server.Start();
  server.SetBehaviour([](const std::string&) { return Answer{grpc::Status::OK, "", true}; });
  auto closing = MustDial(backend, server.address());
  auto staying = MustDial(backend, server.address());
  std::vector<std::shared_ptr<MorvalenApiServerClient>> stubs = {
      NewMorvalenApiServerClient(closing), NewMorvalenApiServerClient(closing),
      NewMorvalenApiServerClient(staying)};

  std::vector<Result<ExecOutput>> results;
  std::thread caller([&] { results = execAll(stubs); });
  ASSERT_TRUE(server.WaitHeld(3));
  EXPECT_TRUE(closing->Close().ok());
  ASSERT_TRUE(server.WaitCancelled(2));
  // The other connection's call is untouched: it completes when the backend answers.
  server.ReleaseHeld(TestServer::Result("late"));
  caller.join();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].error().Text(), kClosingText);
  EXPECT_EQ(results[1].error().Text(), kClosingText);
  ASSERT_TRUE(results[2].ok()) << results[2].error().Text();
  EXPECT_EQ(results[2]->result, "late");

  size_t calls = server.calls();
  Result<ExecOutput> later = ExecOnce(*stubs[0], Input("t", "m", {}));
  EXPECT_EQ(later.error().Text(), kClosingText);
  ASSERT_NE(StatusOf(later.error()), nullptr);
  EXPECT_EQ(StatusOf(later.error())->code, 1);
  EXPECT_EQ(server.calls(), calls);  // never sent

  Error again = closing->Close();
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.Text(), kClosingText);
  EXPECT_TRUE(staying->Close().ok());
}

TEST(BackendApiConnTest, TransportLostMidCallGetsTheFixedText) {
  BackendClient backend;
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    TestServer server;
    server.Start();
    server.SetBehaviour([](const std::string&) { return Answer{grpc::Status::OK, "", true}; });
    TcpForwarder forwarder(server.port());
    auto cc = MustDial(backend, forwarder.address());
    auto stub = NewMorvalenApiServerClient(cc);
    std::optional<Result<ExecOutput>> out;
    std::thread caller([&] { out.emplace(ExecOnce(*stub, Input("t", "m", {}))); });
    ASSERT_TRUE(server.WaitHeld(1));
    forwarder.CutAll(reset);
    caller.join();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().Text(), "rpc error: code = Unavailable desc = transport is closing");
    server.ReleaseHeld(TestServer::Result("unseen"));

    // The connection comes back by itself.
    server.SetBehaviour([](const std::string&) { return TestServer::Result("again"); });
    bool recovered = false;
    for (int i = 0; i < 300 && !recovered; ++i) {
      Result<ExecOutput> r = ExecOnce(*stub, Input("t", "m", {}));
      recovered = r.ok() && r->result == "again";
      if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(recovered);
    EXPECT_TRUE(cc->Close().ok());
  }
}

TEST(BackendApiConnTest, HandlesShareAFewTransports) {
  BackendClient backend;
  TestServer server;
  server.Start();
  constexpr int kHandles = 40;
  std::vector<std::shared_ptr<ClientConn>> conns;
  std::vector<std::shared_ptr<MorvalenApiServerClient>> stubs;
  for (int i = 0; i < kHandles; ++i) {
    conns.push_back(MustDial(backend, server.address()));
    stubs.push_back(NewMorvalenApiServerClient(conns.back()));
  }
  for (const auto& r : execAll(stubs)) ASSERT_TRUE(r.ok()) << r.error().Text();
  std::set<std::string> peers;
  // A peer names the client's end of a TCP connection, so the number of distinct peers is the
  // number of connections that the 40 calls came in on.
  for (const testing::Received& r : server.received()) peers.insert(r.peer);
  EXPECT_EQ(peers.size(), static_cast<size_t>(kTransportsPerTarget));

  // The handles are spread over the shared transports, which end with the client.
  std::set<const TransportLog*> logs;
  for (const auto& c : conns) logs.insert(static_cast<ConnHandle&>(*c).transport().log().get());
  EXPECT_EQ(logs.size(), static_cast<size_t>(kTransportsPerTarget));
  // Holding the logs by shared_ptr lets their last entries be read after the handles are gone and
  // the client has shut down. They must be collected while the snapshot still lists them.
  std::vector<std::shared_ptr<const TransportLog>> kept;
  for (const auto& ch : backend.traces().Snapshot().transports) {
    if (logs.count(ch.get())) kept.push_back(ch);
  }
  ASSERT_EQ(kept.size(), logs.size());
  for (auto& c : conns) EXPECT_TRUE(c->Close().ok());
  // Even with every handle closed and released, the transports must not end; only Shutdown of the
  // client does that.
  stubs.clear();
  conns.clear();
  for (const auto& log : kept) {
    EXPECT_NE(log->Snapshot().back().state, TransportState::kShutdown) << "kept for new handles";
  }
  backend.Shutdown();
  for (const auto& log : kept) {
    std::vector<TransportLog::Entry> entries = log->Snapshot();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().state, TransportState::kShutdown);
  }
}

}  // namespace
}  // namespace morvalen::server_grpc
