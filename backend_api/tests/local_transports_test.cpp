// Calls started on an I/O thread's io_context go on transports of that thread, and end with it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "backend_api/local_transports.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/tests/test_server.h"
#include "commons/async.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;
using testing::Answer;
using testing::ExecOnce;
using testing::Input;
using testing::IoThread;
using testing::MustDial;
using testing::TestServer;

// Runs `calls` Execs one after another on `t`, with `method` naming where they came from.
std::future<int> execInTurn(IoThread& t, MorvalenApiServerClient& stub, std::string method,
                            int calls) {
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> ok = done->get_future();
  asio::co_spawn(
      *t.io,
      [&stub, method, calls, done, context = t.Context()]() -> Task<void> {
        int ok = 0;
        for (int i = 0; i < calls; ++i) {
          Result<ExecOutput> out =
              co_await stub.Exec(context, EncodeInput(Input("t", method, {})));
          if (out.ok() && out->result == method) ++ok;
        }
        done->set_value(ok);
      },
      asio::detached);
  return ok;
}

// A server that answers each call with its method's name, and a connection to it.
class LocalTransportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start();
    server.SetBehaviour(TestServer::EchoMethod());
    cc = MustDial(backend, server.address());
    ASSERT_NE(cc, nullptr);
    stub = NewMorvalenApiServerClient(cc);
  }
  void TearDown() override {
    if (cc) {
      EXPECT_TRUE(cc->Close().ok());
    }
  }
  // By method: the TCP connections its calls came on.
  std::map<std::string, std::set<std::string>> peersByMethod() {
    std::map<std::string, std::set<std::string>> peers;
    for (const testing::Received& r : server.received()) {
      ServerInput in;
      EXPECT_TRUE(in.ParseFromString(r.raw));
      peers[in.method()].insert(r.peer);
    }
    return peers;
  }

  BackendClient backend;
  TestServer server;
  std::shared_ptr<ClientConn> cc;
  std::shared_ptr<MorvalenApiServerClient> stub;
};

TEST_F(LocalTransportsTest, CallsOnAnIoThreadStayOnConnectionsOfItsOwn) {
  constexpr int kCalls = 40;
  {
    IoThread a, b;
    std::future<int> from_a = execInTurn(a, *stub, "a", kCalls);
    std::future<int> from_b = execInTurn(b, *stub, "b", kCalls);
    EXPECT_EQ(from_a.get(), kCalls);
    EXPECT_EQ(from_b.get(), kCalls);
  }
  // A call that names no I/O thread goes on the shared transports.
  Result<ExecOutput> plain = ExecOnce(*stub, Input("t", "plain", {}));
  ASSERT_TRUE(plain.ok()) << plain.error().Text();

  std::map<std::string, std::set<std::string>> peers = peersByMethod();
  // Calls one after another never fill the first transport of their thread.
  EXPECT_EQ(peers["a"].size(), 1u);
  EXPECT_EQ(peers["b"].size(), 1u);
  for (const std::string& p : peers["a"]) EXPECT_EQ(peers["b"].count(p), 0u) << p;
  ASSERT_EQ(peers["plain"].size(), 1u);
  const std::string& shared = *peers["plain"].begin();
  EXPECT_EQ(peers["a"].count(shared) + peers["b"].count(shared), 0u) << shared;
}

// Starts `calls` Execs side by side on `t`, each with one parameter of `param_bytes`.
std::future<int> execTogether(IoThread& t, MorvalenApiServerClient& stub, std::string method,
                              int calls, size_t param_bytes) {
  auto done = std::make_shared<std::promise<int>>();
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(calls);
  for (int i = 0; i < calls; ++i) {
    asio::co_spawn(
        *t.io,
        [&stub, method, param_bytes, done, ok, left, context = t.Context()]() -> Task<void> {
          std::vector<std::string> params{std::string(param_bytes, 'p')};
          ServerInput in = Input("t", method, std::move(params));
          Result<ExecOutput> out = co_await stub.Exec(context, EncodeInput(in));
          if (out.ok() && out->result == method) ++*ok;
          if (--*left == 0) done->set_value(ok->load());
        },
        asio::detached);
  }
  return done->get_future();
}

// A few small calls in flight together share the thread's first connection; more calls than
// one may carry, or large ones, spill over to the next.
TEST_F(LocalTransportsTest, ManyOrLargeCallsSpreadOverTheTransportsOfTheirThread) {
  struct Case {
    std::string method;
    int calls;
    size_t param_bytes;
    size_t connections;
  } cases[] = {
      {"few", 8, 16, 1},
      {"many", 2 * static_cast<int>(kSpillCalls), 16,
       static_cast<size_t>(kLocalTransportsPerTarget)},
      {"large", 8, kSpillBytes / 2, static_cast<size_t>(kLocalTransportsPerTarget)},
  };
  {
    IoThread thread;
    for (const Case& c : cases) {
      EXPECT_EQ(execTogether(thread, *stub, c.method, c.calls, c.param_bytes).get(), c.calls)
          << c.method;
    }
  }
  std::map<std::string, std::set<std::string>> peers = peersByMethod();
  for (const Case& c : cases) EXPECT_EQ(peers[c.method].size(), c.connections) << c.method;
}

// An I/O thread ends and its context is destroyed with calls in flight, while another thread
// closes the backend connection they were made on: every awaiting frame ends with its context, the
// calls end on the backend too, and nothing is touched after its context is gone.
TEST(LocalTransportsEndTest, AnIoThreadEndsWithCallsInFlightOnItsTransports) {
  BackendClient backend;
  TestServer server;
  server.Start();
  server.SetBehaviour([](const std::string&) {
    Answer held = TestServer::Result("late");
    held.hold = true;
    return held;
  });
  std::shared_ptr<ClientConn> cc = MustDial(backend, server.address());
  ASSERT_NE(cc, nullptr);
  auto stub = NewMorvalenApiServerClient(cc);
  struct FrameEnd {
    std::atomic<int>* ended;
    ~FrameEnd() { ++*ended; }
  };
  constexpr int kCalls = 8;
  std::atomic<int> ended{0}, resumed{0};
  IoThread home;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        *home.io,
        [&]() -> Task<void> {
          FrameEnd end{&ended};
          co_await stub->Exec(home.Context(), EncodeInput(Input("t", "m", {})));
          ++resumed;
        },
        asio::detached);
  }
  ASSERT_TRUE(server.WaitHeld(kCalls));
  std::thread closer([&] { EXPECT_TRUE(cc->Close().ok()); });
  home.End();
  closer.join();
  // Whether the close or the end came first, each call's frame has ended, resumed or not.
  EXPECT_EQ(ended.load(), kCalls);
  EXPECT_LE(resumed.load(), kCalls);
  EXPECT_TRUE(server.WaitCancelled(kCalls));

  server.SetBehaviour([](const std::string&) { return TestServer::Result("ok"); });
  std::shared_ptr<ClientConn> again = MustDial(backend, server.address());
  ASSERT_NE(again, nullptr);
  auto next = NewMorvalenApiServerClient(again);
  IoThread other;
  EXPECT_EQ(execInTurn(other, *next, "ok", 3).get(), 3);
  EXPECT_TRUE(again->Close().ok());
}

}  // namespace
}  // namespace morvalen::server_grpc
