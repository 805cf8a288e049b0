// Whether the backend can be reached, as BackendClient tells it: one log entry when it becomes
// unreachable (with the reason) and one when it is reachable again, however many transports fail
// or recover; the transports counted by state; and a shutdown that ends every call in flight.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_api/backend_client.h"
#include "backend_api/client.h"
#include "backend_api/status.h"
#include "backend_api/tests/eventually.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/tests/log_lines.h"
#include "backend_api/tests/test_server.h"

namespace morvalen::server_grpc {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ExecOnce;
using testing::Input;
using testing::IoThread;
using testing::LogLines;
using testing::MustDial;
using testing::TestServer;

// Binding port 0 lets the system pick a free port, and the acceptor closes on return. Nothing
// listens there afterwards, so a connect is refused until a server is started on that same port.
int closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(BackendApiHealthTest, OneEntryPerChangeOfReachability) {
  LogLines logs;
  const int port = closedPort();
  const std::string refused =
      "Backend unreachable: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  BackendClient backend;
  EXPECT_FALSE(backend.Reachable());
  // Many transports, each failing again and again with its back-off.
  std::vector<std::shared_ptr<ClientConn>> conns;
  for (int i = 0; i < kTransportsPerTarget; ++i) {
    conns.push_back(MustDial(backend, "127.0.0.1:" + std::to_string(port)));
  }
  auto stub = NewMorvalenApiServerClient(conns[0]);
  EXPECT_FALSE(ExecOnce(*stub, Input("t", "m", {})).ok());
  std::this_thread::sleep_for(2500ms);  // a few rounds of retries
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{refused});
  EXPECT_FALSE(backend.Reachable());
  EXPECT_EQ(backend.CountTransports().ready, 0);
  EXPECT_GT(backend.CountTransports().transient_failure, 0);

  TestServer server;
  server.Start(port);
  ASSERT_TRUE(Eventually([&] { return ExecOnce(*stub, Input("t", "m", {})).ok(); }, 20s));
  ASSERT_TRUE(
      Eventually([&] { return backend.CountTransports().ready == kTransportsPerTarget; }, 20s));
  EXPECT_TRUE(backend.Reachable());
  // A call answered on each transport proves its connection, so that none is still settling (and
  // might prove itself just as the backend goes) when the backend stops.
  for (auto& c : conns) {
    auto each = NewMorvalenApiServerClient(c);
    EXPECT_TRUE(Eventually([&] { return ExecOnce(*each, Input("t", "m", {})).ok(); }, 20s));
  }
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{refused, "Backend reachable again"}));

  server.Stop();
  ASSERT_TRUE(Eventually([&] { return logs.Lines().size() == 3; }, 20s))
      << ::testing::PrintToString(logs.Lines());
  std::this_thread::sleep_for(1500ms);
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("Backend unreachable: ", 0), 0u) << lines[2];
  for (auto& c : conns) EXPECT_TRUE(c->Close().ok());
}

TEST(BackendApiHealthTest, TransportsCountedByState) {
  BackendClient backend;
  TestServer server;
  server.Start();
  server.SetBehaviour(TestServer::EchoMethod());
  auto cc = MustDial(backend, server.address());
  auto stub = NewMorvalenApiServerClient(cc);
  {
    IoThread io;
    EXPECT_TRUE(testing::ExecOn(io, *stub, Input("t", "m", {})).get().ok());
    // The shared transport of the handle and the two of the I/O thread.
    EXPECT_TRUE(Eventually([&] { return backend.CountTransports().ready == 3; }, 10s));
    EXPECT_TRUE(backend.Reachable());
  }
  // The I/O thread has ended, and with it its transports.
  TransportCounts counts = backend.CountTransports();
  EXPECT_EQ(counts.ready, 1);
  EXPECT_EQ(counts.idle + counts.connecting + counts.transient_failure, 0);
  backend.Shutdown();
  counts = backend.CountTransports();
  EXPECT_EQ(counts.idle + counts.connecting + counts.ready + counts.transient_failure, 0);
}

TEST(BackendApiHealthTest, ShutdownEndsCallsInFlightAndFailsLaterOnes) {
  TestServer server;
  server.Start();
  server.SetBehaviour([](const std::string&) {
    return testing::Answer{grpc::Status::OK, "", true};
  });
  auto backend = std::make_unique<BackendClient>();
  auto cc = MustDial(*backend, server.address());
  auto stub = NewMorvalenApiServerClient(cc);
  constexpr int kCalls = 4;
  const std::string closing = StatusError(kCanceled, kConnectionClosing).Text();
  {
    IoThread io;
    std::vector<std::future<Result<ExecOutput>>> outs;
    for (int i = 0; i < kCalls; ++i)
      outs.push_back(testing::ExecOn(io, *stub, Input("t", "m", {})));
    std::optional<Result<ExecOutput>> shared;
    std::thread plain([&] { shared.emplace(ExecOnce(*stub, Input("t", "m", {}))); });
    ASSERT_TRUE(server.WaitHeld(kCalls + 1));
    backend->Shutdown();
    plain.join();
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->error().Text(), closing);
    for (auto& o : outs) {
      ASSERT_EQ(o.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(o.get().error().Text(), closing);
    }
  }
  EXPECT_TRUE(server.WaitCancelled(kCalls + 1));
  EXPECT_EQ(ExecOnce(*stub, Input("t", "m", {})).error().Text(), closing);
  Result<std::shared_ptr<ClientConn>> later = Dial(*backend, server.address());
  EXPECT_FALSE(later.ok());
  EXPECT_TRUE(cc->Close().ok());
}

}  // namespace
}  // namespace morvalen::server_grpc
