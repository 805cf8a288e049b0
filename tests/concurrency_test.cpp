// The server's shared state under concurrent use: the registry, pings racing responses, and
// Disconnect from many threads. The backend is answered locally so that ThreadSanitizer sees only
// our own code (grpc++ is not instrumented).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "admin/metrics.h"
#include "backend_api/client.h"
#include "backend_api/contract.h"
#include "backend_api/status.h"
#include "commons/http/listener.h"
#include "commons/log/tests/support/log_capture.h"
#include "server/io_thread.h"
#include "server/server.h"
#include "websocket/tests/support/ws_test_client.h"

namespace morvalen {
namespace {

using namespace std::chrono_literals;
using ws_test::WsTestClient;

// Runs a real HTTP listener with four I/O threads on a loopback port and serves the WebSocket RPC
// server on "/rpc", with a coroutine in this process as its backend. Each test calls Start before
// it connects, drives blocking clients from its own threads, and joins them before it checks
// totals. Server callbacks append client IDs to connected_ and disconnected_; they and the test
// threads touch those lists only under mu_. What the server does after a client call has returned
// is awaited by polling with eventually. TearDown then stops serving before the server and the
// listener go.
class NoConn final : public server_grpc::ClientConn {
 public:
  Error Close() override { return {}; }
};

// Answers as the example backend does, after giving the I/O thread back once, as a real backend
// call would. The method "exhausted" throws std::bad_alloc instead, as an allocation deep in a
// call may.
class LocalBackend final : public server_grpc::MorvalenApiServerClient {
 public:
  Task<Result<server_grpc::ExecOutput>> Exec(server_grpc::CallContext,
                                             server_grpc::EncodedInput wire,
                                             std::vector<server_grpc::CallOption>) override {
    server_grpc::ServerInput in;
    if (!in.ParseFromString(wire.wire.substr(server_grpc::kMessagePrefixSize))) {
      co_return Error::New("the request is no ServerInput");
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    if (in.method() == "exhausted") throw std::bad_alloc();
    std::string result = in.target() + "." + in.method() + "(";
    for (int i = 0; i < in.params_size(); ++i) result += (i ? "," : "") + in.params(i);
    co_return server_grpc::ExecOutput{result + ")"};
  }
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  void Start(server::Options options) {
    listener_ = std::make_unique<http::Listener>(table_, 4);
    threads_ = std::make_unique<server::IoThreads>(*listener_, &metrics_);
    server_ = server::NewWithCreators(
        std::make_shared<server::Options>(std::move(options)),
        [](std::shared_ptr<server_grpc::ClientConn>)
            -> Result<std::shared_ptr<server_grpc::MorvalenApiServerClient>> {
          return std::shared_ptr<server_grpc::MorvalenApiServerClient>(
              std::make_shared<LocalBackend>());
        },
        []() -> Result<std::shared_ptr<server_grpc::ClientConn>> {
          return std::shared_ptr<server_grpc::ClientConn>(std::make_shared<NoConn>());
        },
        threads_.get());
    server_->OnConnection([this](const std::shared_ptr<server::Client>& c) {
      // Listeners are added before anyone else can learn the ID: adding one while another thread
      // destroys the client is not supported.
      c->OnDisconnect([this](const std::shared_ptr<server::Client>& gone) {
        std::lock_guard lock(mu_);
        disconnected_.push_back(gone->ID());
      });
      std::lock_guard lock(mu_);
      connected_.push_back(c->ID());
    });
    table_.Handle("/rpc", server_->HTTPHandler());
    ASSERT_TRUE(listener_->Listen("127.0.0.1:0").ok());
    thread_ = std::thread([this] { EXPECT_TRUE(listener_->Serve().ok()); });
  }

  void TearDown() override {
    listener_->Stop();
    thread_.join();
    threads_->Stop();
    server_.reset();
    listener_.reset();
  }

  bool connect(WsTestClient& c) {
    return c.Connect("127.0.0.1", listener_->Port()).ok() && c.Handshake("/rpc").ok();
  }

  template <class F>
  static bool eventually(F done) {
    // Waits about 5 s at the most (1000 sleeps of 5 ms). The predicate runs once more after the
    // loop, so it must give the same answer when asked again after success.
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  }

  // Log entries, where a test captures them: from before Start to after the listener's threads
  // are gone (the fixture's members go after TearDown).
  std::optional<log::testing::LogCapture> logs_;

  admin::Metrics metrics_{4};
  std::shared_ptr<server::Server> server_;
  http::HandlerTable table_;
  std::unique_ptr<http::Listener> listener_;
  std::unique_ptr<server::IoThreads> threads_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> connected_, disconnected_;
};

TEST_F(ConcurrencyTest, ClientsComeAndGoWhileOthersDisconnectThem) {
  Start({});
  constexpr int kThreads = 16, kRounds = 15, kRequests = 5;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  // Disconnects registered clients from outside while they are busy.
  std::thread reaper([&] {
    size_t next = 0;
    while (!done) {
      std::string id;
      {
        // The lock covers only the choice of the ID. The disconnect callback takes mu_ as well, so
        // holding it across Disconnect could deadlock.
        std::lock_guard lock(mu_);
        if (next < connected_.size()) {
          id = connected_[next];
          next += 3;  // every third client is disconnected from outside
        }
      }
      if (!id.empty()) {
        // The client may have left by itself by now; Disconnect has to report success for an ID
        // that is already gone too.
        EXPECT_TRUE(server_->Disconnect(id).ok());
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        WsTestClient c;
        // A failed connection is not counted here, but it shows at the end, where connected_ must
        // hold all 240 IDs.
        if (!connect(c)) continue;
        for (int i = 0; i < kRequests; ++i) {
          // Thread 3 expects {"protocol":"","result":"t.m(3)","id":2} for its request 2, so a
          // reply meant for another thread's client does not match.
          std::string want = "{\"protocol\":\"\",\"result\":\"t.m(" + std::to_string(t) +
                             ")\",\"id\":" + std::to_string(i) + "}";
          if (!c.SendText(R"({"method":"t.m","params":[")" + std::to_string(t) + R"("],"id":)" +
                          std::to_string(i) + "}")
                   .ok()) {
            break;
          }
          auto reply = c.ReadMessage(5s);
          if (!reply.ok()) break;  // disconnected by the reaper: fine
          if (reply->payload != want) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set only after the client threads are joined, so the reaper keeps disconnecting for as long as
  // there are clients.
  done = true;
  reaper.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return disconnected_.size() == connected_.size();
  }));
  std::lock_guard lock(mu_);
  // The set drops repeated IDs, so it is smaller than the list if a client's disconnect was
  // reported twice.
  std::set<std::string> once(disconnected_.begin(), disconnected_.end());
  EXPECT_EQ(once.size(), disconnected_.size()) << "a client was destroyed twice";
  EXPECT_EQ(connected_.size(), static_cast<size_t>(kThreads * kRounds));
}

TEST_F(ConcurrencyTest, PingsRaceResponsesWithoutCorruptingFrames) {
  server::Options o;
  o.PingTimeout = 1s;
  o.PingPeriod = 1ms;
  Start(std::move(o));
  constexpr int kClients = 12, kRequests = 150;
  std::atomic<int> wrong{0}, pings{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      WsTestClient c;
      if (!connect(c)) {
        ++wrong;
        return;
      }
      // Parameters run from 200 to 750 characters, so each reply is over 125 bytes and needs the
      // longer WebSocket length field. A ping written into the middle of such a frame would spoil
      // the payload or the framing.
      std::string param(200 + t * 50, 'p');
      for (int i = 0; i < kRequests; ++i) {
        std::string req =
            R"({"method":"a.b","params":[")" + param + R"("],"id":)" + std::to_string(i) + "}";
        if (!c.SendText(req).ok()) ++wrong;
        auto reply = c.ReadMessage(5s);
        std::string want = "{\"protocol\":\"\",\"result\":\"a.b(" + param +
                           ")\",\"id\":" + std::to_string(i) + "}";
        // Nobody disconnects clients in this test, so a failed read counts as wrong just as a
        // different payload does.
        if (!reply.ok() || reply->payload != want) ++wrong;
      }
      pings += c.skipped_pings();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without at least one ping seen, the race under test would not have taken place.
  EXPECT_GT(pings.load(), 0);
}

TEST_F(ConcurrencyTest, DisconnectFromManyThreadsDestroysOnce) {
  Start({});
  for (int round = 0; round < 10; ++round) {
    WsTestClient c;
    ASSERT_TRUE(connect(c));
    std::string id;
    // The handshake can return before the connection callback has stored the ID. One client is
    // made per round, so round 2 waits for a third entry and takes connected_[2].
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      if (connected_.size() <= static_cast<size_t>(round)) return false;
      id = connected_[round];
      return true;
    }));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // All eight calls must succeed, also those that come after the client has been removed.
        if (!server_->Disconnect(id).ok()) ++failures;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(c.ExpectEof().ok());
    EXPECT_FALSE(server_->IsConnected(id));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return disconnected_.size() == 10;
  }));
  // The wait above ends as soon as the count reaches 10. The pause gives a surplus callback time
  // to arrive before the count is checked again.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu_);
  EXPECT_EQ(disconnected_.size(), 10u);
}

// A drain while every client has requests going on every I/O thread: each request the server read
// is answered, then each client gets 1001; the last disconnect tells the drain, once; the metrics
// saw every request and every connection come and go.
TEST_F(ConcurrencyTest, ADrainAnswersWhatWasReadAndLetsEveryClientGo) {
  Start({});
  constexpr int kClients = 16;
  std::vector<WsTestClient> clients(kClients);
  for (auto& c : clients) ASSERT_TRUE(connect(c));
  // Drain must find all 16 clients registered, which a finished handshake alone does not
  // guarantee.
  ASSERT_TRUE(eventually([&] { return server_->GetDrainProgress().open == kClients; }));
  std::atomic<int> answered{0}, sent{0}, wrong{0};
  std::atomic<bool> drained{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      WsTestClient& c = clients[t];
      for (int i = 0;; ++i) {
        // Each client has its own range of IDs: client 2 sends 3000000, 3000001 and so on, so a
        // reply that went to the wrong client is noticed.
        const std::string id = std::to_string((t + 1) * 1000000 + i);
        // A failed send is no error here, since the drain may have begun. The loop still reads on
        // to find the close frame.
        if (c.SendText(R"({"method":"t.m","params":["x"],"id":)" + id + "}").ok()) ++sent;
        auto frame = c.ReadMessage();
        if (!frame.ok()) return ++wrong, void();
        // Opcode 8 is a close frame and 1001 means "going away". The client answers with the same
        // code and then expects the server to end the connection.
        if (frame->opcode == 8) {
          if (frame->CloseCode() != 1001) ++wrong;
          if (!c.SendClose(1001).ok() || !c.ExpectEof().ok()) ++wrong;
          return;
        }
        if (frame->payload != R"j({"protocol":"","result":"t.m(x)","id":)j" + id + "}") ++wrong;
        ++answered;
      }
    });
  }
  // 64 answers in total, not four for each client, show that traffic is flowing when the drain
  // begins.
  ASSERT_TRUE(eventually([&] { return answered.load() >= 4 * kClients; }));
  // exchange returns the earlier value, so a second call of the callback fails the expectation.
  server_->Drain([&] { EXPECT_FALSE(drained.exchange(true)); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(eventually([&] { return drained.load(); }));
  const server::DrainProgress end = server_->GetDrainProgress();
  EXPECT_EQ(end.closed, static_cast<size_t>(kClients));
  EXPECT_EQ(end.open, 0u);
  // A request sent after the drain began may go unread; every one read was answered.
  EXPECT_LE(sent.load() - answered.load(), kClients);
  EXPECT_EQ(metrics_.Requests(admin::RequestOutcome::kResult), static_cast<uint64_t>(answered));
  // Checked before the late client connects, which would raise the number again.
  EXPECT_EQ(metrics_.Connections(), 0);
  // One registered after the drain began is let go at once.
  WsTestClient late;
  // The handshake still succeeds because only the server is draining; the listener goes on
  // accepting.
  ASSERT_TRUE(connect(late));
  auto frame = late.ReadMessage();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->CloseCode(), 1001);
  EXPECT_TRUE(late.SendClose(1001).ok());
  EXPECT_TRUE(late.ExpectEof().ok());
}

// An exception that escapes a client's read loop (a std::bad_alloc deep in a request) is logged
// and ends that client through its usual Disconnect: nothing stays registered, its peer sees the
// stream end, and the other clients go on. A burst of them logs once a second.
TEST_F(ConcurrencyTest, AnExceptionInAReadLoopIsLoggedAndEndsOnlyThatClient) {
  logs_.emplace();
  Start({});
  WsTestClient other;
  ASSERT_TRUE(connect(other));
  constexpr int kVictims = 5;
  for (int i = 0; i < kVictims; ++i) {
    WsTestClient victim;
    ASSERT_TRUE(connect(victim));
    ASSERT_TRUE(victim.SendText(R"({"method":"t.exhausted","params":[],"id":1})").ok());
    EXPECT_TRUE(victim.ExpectEof().ok()) << "no answer and no close frame, just the end";
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return disconnected_.size() == kVictims;
  }));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(connected_.size(), kVictims + 1u);
    for (const std::string& id : disconnected_) EXPECT_FALSE(server_->IsConnected(id));
    EXPECT_TRUE(server_->IsConnected(connected_[0])) << "the other client stays";
  }
  EXPECT_EQ(metrics_.Connections(), 1);
  EXPECT_EQ(logs_->Count("read loop ended by an exception (a shortage): std::bad_alloc"), 1u);
  ASSERT_TRUE(other.SendText(R"({"method":"t.m","params":["x"],"id":7})").ok());
  auto reply = other.ReadMessage(5s);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->payload, R"j({"protocol":"","result":"t.m(x)","id":7})j");
}

}  // namespace
}  // namespace morvalen
