// Every form of `gRpc.Addr` against real servers: names and address lists whose connections are
// spread over every address, an address that refuses left out, a backend that goes away under load
// and comes back (used again), and unix sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend_api/backend_client.h"
#include "backend_api/client.h"
#include "backend_api/name_resolver.h"
#include "backend_api/tests/eventually.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/tests/test_server.h"
#include "examples/backend/example_backend.h"
#include "tests/support/process.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::ExecOnce;
using testing::Input;
using testing::IoThread;
using testing::MustDial;
using testing::TestServer;

// Dials backends through different target strings and judges the result by what the servers
// themselves counted and which peers they saw. Calls come in two ways: callsOnIoThreads runs a
// fixed number on fresh I/O threads and returns how many succeeded, while Load keeps calling in
// the background until it is stopped. ExecOnce adds calls that name no I/O thread. Servers that
// must be told apart listen on different 127.0.0.x addresses, so their call counts show where the
// traffic went. The exact counts rely on kThreads being even, as two addresses must get half the
// threads each.
constexpr int kThreads = 4;

// A port on 127.0.0.1 that nothing listens on: bound once to have one picked, then released.
int closedPort(const char* host = "127.0.0.1") {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port on this very host address. The acceptor closes on
  // return, so a later connect is refused for as long as nothing else binds the port.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address(host), 0});
  return a.local_endpoint().port();
}

// The address of a peer as the test server reports it: "ipv4:127.0.0.1:PORT", or for IPv6 the
// bracketed address percent-encoded ("ipv6:%5B::1%5D:PORT"); nothing for other kinds of peer.
std::optional<asio::ip::address> peerAddress(std::string_view peer) {
  const bool v4 = peer.starts_with("ipv4:"), v6 = peer.starts_with("ipv6:");
  if (!v4 && !v6) return std::nullopt;
  std::string text;
  // Both accepted prefixes are five characters long, so the address starts at index 5 for either
  // family.
  for (size_t i = 5; i < peer.size(); ++i) {
    // A percent sign counts as an escape only when two more characters follow it. They are read as
    // hex and skipped, so "%5B::1%5D:50051" becomes "[::1]:50051".
    if (peer[i] == '%' && i + 2 < peer.size()) {
      text += static_cast<char>(std::stoi(std::string(peer.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      text += peer[i];
    }
  }
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:50051" is cut to "[::1]", and the brackets, which make_address does not take, come off
  // next.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  text.resize(colon);
  if (v6 && text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // With an error code, text that is no address, such as "nonsense", ends in nullopt instead of an
  // exception.
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// Calls in a loop on I/O threads, the way the gateway makes them, until stopped.
class Load {
 public:
  // Starts one loop on each thread. The loops keep a reference to the stub and use this object's
  // members, so the stub must outlive the Load.
  explicit Load(MorvalenApiServerClient& stub) {
    for (auto& t : threads_) {
      asio::co_spawn(*t.io, loop(stub, t.Context()), asio::detached);
    }
  }
  ~Load() { Stop(); }

  // Each loop sees the flag only between calls, so this waits for the calls in flight. A loop
  // counts its last call before it fulfils its promise, which makes the counters final on return.
  // Waiting does not use up a future, so the destructor may call this again after a test has.
  void Stop() {
    stop_ = true;
    for (auto& d : done_) {
      if (d.valid()) d.wait();
    }
  }
  int ok() const { return ok_.load(); }
  int failed() const { return failed_.load(); }
  std::string FirstError() {
    std::lock_guard lock(mu_);
    return first_error_;
  }

 private:
  Task<void> loop(MorvalenApiServerClient& stub, CallContext context) {
    // The future is registered before the first call, in a block of its own: the lock must be gone
    // before the first co_await, or a suspended loop would keep the others out.
    auto done = std::make_shared<std::promise<void>>();
    {
      std::lock_guard lock(mu_);
      done_.push_back(done->get_future());
    }
    for (int i = 0; !stop_; ++i) {
      Result<ExecOutput> out =
          co_await stub.Exec(context, EncodeInput(Input("t", "m" + std::to_string(i % 10), {})));
      if (out.ok()) {
        ++ok_;
      } else {
        ++failed_;
        // The loops run on several threads, so the text needs the mutex while the counters are
        // atomics. Only the first error is kept.
        std::lock_guard lock(mu_);
        if (first_error_.empty()) first_error_ = out.error().Text();
      }
    }
    done->set_value();
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0};
  std::atomic<int> failed_{0};
  std::mutex mu_;
  std::string first_error_;
  std::vector<std::future<void>> done_;
  // Declared last, so destroyed first: the threads go while the counters, the mutex and the
  // futures that their loops use still exist.
  IoThread threads_[kThreads];
};

// Runs `n` calls one after another on each of kThreads I/O threads; how many succeeded.
int callsOnIoThreads(MorvalenApiServerClient& stub, int n) {
  std::atomic<int> ok{0};
  {
    // The inner block ends the threads before the count is read and before `ok`, which the
    // coroutines hold by reference, goes away. Each use of this function therefore starts on new
    // threads.
    IoThread threads[kThreads];
    std::vector<std::future<void>> done;
    for (auto& t : threads) {
      auto promise = std::make_shared<std::promise<void>>();
      done.push_back(promise->get_future());
      asio::co_spawn(
          *t.io,
          [&stub, &ok, n, promise, context = t.Context()]() -> Task<void> {
            for (int i = 0; i < n; ++i) {
              Result<ExecOutput> out =
                  co_await stub.Exec(context, EncodeInput(Input("t", "m", {})));
              // A failed call is not retried, it is just not counted, so callers compare the sum
              // with kThreads * n.
              if (out.ok()) ++ok;
            }
            promise->set_value();
          },
          asio::detached);
    }
    for (auto& d : done) d.wait();
  }
  return ok.load();
}

TEST(BackendApiTargetFormsTest, ListSpreadsCallsOverItsAddresses) {
  BackendClient backend;
  TestServer a, b;
  a.Start(0, "127.0.0.2");
  b.Start(0, "127.0.0.3");
  a.SetBehaviour(TestServer::EchoMethod());
  b.SetBehaviour(TestServer::EchoMethod());
  auto cc = MustDial(backend, "ipv4:127.0.0.2:" + std::to_string(a.port()) +
                                  ",127.0.0.3:" + std::to_string(b.port()));
  auto stub = NewMorvalenApiServerClient(cc);
  // Four threads with 100 calls each make 400, of which 4 / 2 * 100 = 200 must reach each server.
  constexpr int kCalls = 100;
  EXPECT_EQ(callsOnIoThreads(*stub, kCalls), kThreads * kCalls);
  // Each I/O thread's calls go on its first transport; those prefer the addresses in turn.
  EXPECT_EQ(a.calls(), static_cast<size_t>(kThreads / 2 * kCalls));
  EXPECT_EQ(b.calls(), static_cast<size_t>(kThreads / 2 * kCalls));
  // Calls made elsewhere go on the handles' shared transports, spread the same way.
  std::vector<std::shared_ptr<MorvalenApiServerClient>> stubs;
  std::vector<std::shared_ptr<ClientConn>> conns;
  // One call on each of 2 * kTransportsPerTarget handles, shared between two addresses, makes
  // kTransportsPerTarget calls per server.
  for (int i = 0; i < 2 * kTransportsPerTarget; ++i) {
    conns.push_back(MustDial(backend, "ipv4:127.0.0.2:" + std::to_string(a.port()) +
                                          ",127.0.0.3:" + std::to_string(b.port())));
    stubs.push_back(NewMorvalenApiServerClient(conns.back()));
  }
  // The servers already counted the I/O threads' calls, so only the growth from here on is
  // compared.
  const size_t a_before = a.calls(), b_before = b.calls();
  for (auto& s : stubs) EXPECT_TRUE(ExecOnce(*s, Input("t", "m", {})).ok());
  EXPECT_EQ(a.calls() - a_before, static_cast<size_t>(kTransportsPerTarget));
  EXPECT_EQ(b.calls() - b_before, static_cast<size_t>(kTransportsPerTarget));
  for (auto& c : conns) EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(cc->Close().ok());
}

TEST(BackendApiTargetFormsTest, AnAddressThatRefusesIsLeftOut) {
  BackendClient backend;
  TestServer b;
  b.Start(0, "127.0.0.3");
  b.SetBehaviour(TestServer::EchoMethod());
  const std::string target = "ipv4:127.0.0.2:" + std::to_string(closedPort("127.0.0.2")) +
                             ",127.0.0.3:" + std::to_string(b.port());
  auto cc = MustDial(backend, target);
  auto stub = NewMorvalenApiServerClient(cc);
  // Transports that prefer the refusing address go on to the other one within their attempt:
  // not a call fails.
  constexpr int kCalls = 50;
  EXPECT_EQ(callsOnIoThreads(*stub, kCalls), kThreads * kCalls);
  EXPECT_EQ(ExecOnce(*stub, Input("t", "m", {})).ok(), true);
  // The 4 * 50 calls of the I/O threads and the single one made outside them add up to 201, all on
  // the server that listens.
  EXPECT_EQ(b.calls(), static_cast<size_t>(kThreads * kCalls + 1));
  EXPECT_TRUE(cc->Close().ok());
}

TEST(BackendApiTargetFormsTest, ABackendThatGoesAwayUnderLoadIsUsedAgainWhenBack) {
  BackendClient backend;
  TestServer a, b;
  a.Start(0, "127.0.0.2");
  b.Start(0, "127.0.0.3");
  a.SetBehaviour(TestServer::EchoMethod());
  b.SetBehaviour(TestServer::EchoMethod());
  auto cc = MustDial(backend, "ipv4:127.0.0.2:" + std::to_string(a.port()) +
                                  ",127.0.0.3:" + std::to_string(b.port()));
  auto stub = NewMorvalenApiServerClient(cc);
  Load load(*stub);
  // Both servers must be carrying load before one stops, otherwise its loss would show nothing.
  ASSERT_TRUE(Eventually([&] { return a.calls() > 100 && b.calls() > 100; }, 20s));

  a.Stop();
  // Calls in flight on it may fail; after that, every call succeeds on the other.
  std::this_thread::sleep_for(300ms);
  // Failures up to here are accepted. From here the number must stay the same to the end of the
  // test, through the return of the first server as well.
  const int failed_at_stop = load.failed();
  const int ok_before = load.ok();
  const size_t b_before = b.calls();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(load.failed(), failed_at_stop) << load.FirstError();
  // An unchanged failure count could also mean that calls hang, so successes must keep growing
  // too, and on the remaining server.
  EXPECT_GT(load.ok(), ok_before + 100);
  EXPECT_GT(b.calls(), b_before + 100);

  const size_t a_stopped = a.calls();
  // The target string names a fixed port, so the server has to come back on the same one to be
  // found.
  a.Start(a.port(), "127.0.0.2");
  EXPECT_TRUE(Eventually([&] { return a.calls() > a_stopped + 100; }, 30s)) << "not used again";
  // Stopping first lets the last calls finish and be counted before the failures are compared.
  load.Stop();
  EXPECT_EQ(load.failed(), failed_at_stop) << load.FirstError();
  EXPECT_TRUE(cc->Close().ok());
}

// "localhost" resolves to 127.0.0.1 and, where the hosts file says so, ::1: every address it
// resolves to gets connections. A server on every interface answers on both.
TEST(BackendApiTargetFormsTest, NamesAndAddressesOfEveryForm) {
  BackendClient backend;
  TestServer server;
  server.Start(0, "[::]");
  server.SetBehaviour(TestServer::EchoMethod());
  const std::string port = std::to_string(server.port());
  for (const std::string& target :
       {"localhost:" + port, "dns:localhost:" + port, "dns:///localhost:" + port,
        "127.0.0.1:" + port, "[::1]:" + port, "ipv4:127.0.0.1:" + port, "ipv6:[::1]:" + port}) {
    SCOPED_TRACE(target);
    auto cc = MustDial(backend, target);
    auto stub = NewMorvalenApiServerClient(cc);
    EXPECT_EQ(callsOnIoThreads(*stub, 5), kThreads * 5);
    EXPECT_TRUE(cc->Close().ok());
  }

  Resolution localhost = ResolveNow("localhost", port);
  ASSERT_TRUE(localhost.error.empty()) << localhost.error;
  std::set<asio::ip::address> peers;
  std::string seen;
  for (const testing::Received& r : server.received()) {
    seen += r.peer + " ";
    if (auto address = peerAddress(r.peer)) peers.insert(*address);
  }
  for (const auto& endpoint : localhost.endpoints) {
    EXPECT_TRUE(peers.contains(endpoint.address()))
        << endpoint.address().to_string() << " got no connection: " << seen;
  }
}

TEST(BackendApiTargetFormsTest, PeerAddressesAsTheServerReportsThem) {
  // The two nullopt cases fail at different steps: the unix peer at the prefix check, "nonsense"
  // only when the address is parsed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ipv4:127.0.0.1:50051", "127.0.0.1"}, {"ipv6:%5B::1%5D:50051", "::1"},
      {"ipv6:[::1]:50051", "::1"},           {"ipv6:%5Bfe80::1%5D:7", "fe80::1"},
      {"unix:/run/b.sock", std::nullopt},    {"ipv4:nonsense:1", std::nullopt},
  };
  for (const auto& [peer, want] : cases) {
    auto got = peerAddress(peer);
    ASSERT_EQ(got.has_value(), want.has_value()) << peer;
    if (got) {
      EXPECT_EQ(got->to_string(), *want) << peer;
    }
  }
}

TEST(BackendApiTargetFormsTest, UnixSockets) {
  morvalen::testing::TempDir dir;
  const std::string path = dir.path() + "/backend.sock";
  // Abstract names have no file and are not confined to the temporary directory, so the process id
  // keeps test runs side by side from colliding.
  const std::string abstract = "morvalen-test-" + std::to_string(getpid());
  struct Case {
    std::string listen;
    std::string target;
  } cases[] = {
      {"unix:" + path, "unix:" + path},
      {"unix:" + path, "unix://" + path},  // unix:///absolute/path
      {"unix-abstract:" + abstract, "unix-abstract:" + abstract},
  };
  BackendClient backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    examples::BackendOptions o;
    o.addr = c.listen;
    o.threads = 2;
    examples::ExampleBackend server(o);
    ASSERT_TRUE(server.Start().ok());
    auto cc = MustDial(backend, c.target);
    auto stub = NewMorvalenApiServerClient(cc);
    Result<ExecOutput> out = ExecOnce(*stub, Input("calc", "add", {"1", "2"}));
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out->result, "calc.add(1,2)");
    EXPECT_EQ(callsOnIoThreads(*stub, 10), kThreads * 10);
    EXPECT_TRUE(cc->Close().ok());
    server.Shutdown();
    // The first two cases listen on the same path, and a socket file left there would make the
    // next bind fail. In the abstract case there is no file, and the failed unlink is ignored.
    unlink(path.c_str());
  }
}

}  // namespace
}  // namespace morvalen::server_grpc
