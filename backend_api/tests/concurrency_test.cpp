// Many I/O threads at once: connections opened and closed per call, closes racing calls in
// flight, and the pages rendered meanwhile. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "backend_api/target.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/tests/test_server.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {
namespace {

using testing::Input;
using testing::MustDial;
using testing::TestServer;

// Runs `per_thread` coroutines made by `make` on each of `threads` io_contexts, one thread each.
template <class Make>
void runOnThreads(int threads, int per_thread, Make make) {
  // The coroutines are spawned before any thread starts, so each run() finds work and does not
  // return at once. Ids go from 0 to threads * per_thread - 1 without repeats, and each coroutine
  // stays on the one thread that runs its context.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  for (int t = 0; t < threads; ++t) ios.push_back(std::make_unique<boost::asio::io_context>(1));
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      boost::asio::co_spawn(*ios[t], make(t * per_thread + i), boost::asio::detached);
    }
  }
  std::vector<std::thread> ts;
  for (auto& io : ios) ts.emplace_back([&io] { io->run(); });
  // The coroutines use the captures of make through the closure itself, so it has to live until
  // they are done; joining here ensures that.
  for (auto& t : ts) t.join();
}

TEST(BackendApiConcurrencyTest, ConnectionPerCallFromManyThreads) {
  BackendClient backend;
  TestServer server;
  server.Start();
  server.SetBehaviour(TestServer::EchoMethod());
  std::atomic<bool> done{false};
  std::thread renderer([&] {
    for (int i = 0; i < 10000 && !done.load(); ++i) {
      RenderRequestsPage(backend.traces());
      RenderEventsPage(backend.traces());
    }
  });
  std::atomic<int> good{0}, bad{0};
  constexpr int kThreads = 4, kPerThread = 16, kRounds = 15;
  runOnThreads(kThreads, kPerThread, [&](int id) -> Task<void> {
    for (int r = 0; r < kRounds; ++r) {
      auto cc = MustDial(backend, server.address());
      auto stub = NewMorvalenApiServerClient(cc);
      std::string m = std::to_string(id) + "." + std::to_string(r);
      Result<ExecOutput> out = co_await stub->Exec(CallContext{}, EncodeInput(Input("t", m, {})));
      (out.ok() && out->result == m ? good : bad)++;
      EXPECT_TRUE(cc->Close().ok());
    }
  });
  done = true;
  renderer.join();
  EXPECT_EQ(good.load(), kThreads * kPerThread * kRounds);
  EXPECT_EQ(bad.load(), 0);
  std::set<std::string> peers;
  for (const auto& r : server.received()) peers.insert(r.peer);
  EXPECT_LE(peers.size(), static_cast<size_t>(kTransportsPerTarget) * kRounds);
}

TEST(BackendApiConcurrencyTest, ClosesRaceCallsInFlight) {
  BackendClient backend;
  TestServer server;
  server.Start();
  server.SetBehaviour(TestServer::EchoMethod());
  constexpr int kCalls = 256;
  std::vector<std::shared_ptr<ClientConn>> conns;
  for (int i = 0; i < kCalls; ++i) conns.push_back(MustDial(backend, server.address()));
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::atomic<int> started{0};
  std::thread closer([&] {
    for (int i = 0; i < 2000 && started.load() < kCalls / 2; ++i) std::this_thread::yield();
    for (int i = kCalls - 1; i >= 0; i -= 2) EXPECT_TRUE(conns[i]->Close().ok());
  });
  runOnThreads(4, kCalls / 4, [&](int id) -> Task<void> {
    auto stub = NewMorvalenApiServerClient(conns[id]);
    started++;
    std::string m = std::to_string(id);
    Result<ExecOutput> out = co_await stub->Exec(CallContext{}, EncodeInput(Input("t", m, {})));
    if (out.ok() && out->result == m) {
      ok++;
    } else if (!out.ok() && out.error().Text() ==
                                "rpc error: code = Canceled desc = grpc: the client connection is "
                                "closing") {
      closed++;
    } else {
      other++;
    }
  });
  closer.join();
  EXPECT_EQ(ok.load() + closed.load(), kCalls);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(ok.load(), kCalls / 2);  // the connections never closed all succeed
  for (int i = 0; i < kCalls; i += 2) EXPECT_TRUE(conns[i]->Close().ok());
}

TEST(BackendApiConcurrencyTest, BurstOfNewConnectionsSharesTheTransports) {
  BackendClient backend;
  TestServer server;
  server.Start();
  server.SetBehaviour(TestServer::EchoMethod());
  auto keep = MustDial(backend, server.address());  // as the pool's idle client would
  std::atomic<int> good{0};
  constexpr int kCalls = 400;
  runOnThreads(4, kCalls / 4, [&](int id) -> Task<void> {
    auto cc = MustDial(backend, server.address());
    auto stub = NewMorvalenApiServerClient(cc);
    std::string m = std::to_string(id);
    Result<ExecOutput> out = co_await stub->Exec(CallContext{}, EncodeInput(Input("t", m, {})));
    if (out.ok() && out->result == m) good++;
    EXPECT_TRUE(cc->Close().ok());
  });
  EXPECT_EQ(good.load(), kCalls);
  std::set<std::string> peers;
  for (const auto& r : server.received()) peers.insert(r.peer);
  EXPECT_LE(peers.size(), static_cast<size_t>(kTransportsPerTarget));
  EXPECT_TRUE(keep->Close().ok());
}

}  // namespace
}  // namespace morvalen::server_grpc
