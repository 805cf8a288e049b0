// Several gateways behind Debian's nginx with the deployment's own nginx.conf, all on loopback:
// requests through the balancer are answered, connections spread over every gateway, nothing but
// /rpc gets through, and when a gateway dies its clients reconnect through the balancer to the
// others. Behind the gateways, nginx with grpc-backends.conf spreads the calls of one gateway
// over several backends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/deploy/support/nginx_config.h"
#include "tests/deploy/support/rpc_client.h"
#include "tests/deploy/support/stack.h"

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kGateways = 3;
constexpr int kClients = 9;

TEST(NginxConfigTest, DerivedConfigKeepsTheDeploymentsLocationsAndBalancing) {
  std::string source = ReadSourceFile("deploy/nginx/nginx.conf");
  ASSERT_FALSE(source.empty());
  std::string derived = DeriveNginxConfig(source, {4000, {4001, 4002, 4003}, "/tmp/x"});
  ASSERT_FALSE(derived.empty());
  for (const char* kept : {"location = /rpc {", "proxy_pass http://morvalen_gateways/rpc;",
                           "proxy_set_header Upgrade $http_upgrade;",
                           "proxy_set_header Connection $connection_upgrade;", "least_conn;",
                           "return 404;", "proxy_http_version 1.1;"}) {
    EXPECT_NE(derived.find(kept), std::string::npos) << kept;
  }
  for (int port : {4001, 4002, 4003}) {
    EXPECT_NE(
        derived.find("server 127.0.0.1:" + std::to_string(port) + " max_fails=1 fail_timeout=10s;"),
        std::string::npos)
        << derived;
  }
  EXPECT_EQ(CountOf(derived, "listen "), 1) << derived;
  EXPECT_NE(derived.find("listen 127.0.0.1:4000;"), std::string::npos);
  EXPECT_EQ(CountOf(derived, "server 127.0.0.1:"), 3) << derived;
  EXPECT_EQ(derived.find("user "), std::string::npos);
  EXPECT_EQ(derived.find("/var/log"), std::string::npos);
  EXPECT_NE(derived.find("proxy_temp_path /tmp/x/proxy_temp;"), std::string::npos);

  EXPECT_EQ(DeriveNginxConfig("events {}\n", {4000, {4001}, "/tmp/x"}), "");
}

TEST(NginxConfigTest, DerivedBackendConfigKeepsHttp2AndTheGrpcPass) {
  std::string derived = DeriveNginxConfig(ReadSourceFile("deploy/nginx/grpc-backends.conf"),
                                          {4000, {4001, 4002}, "/tmp/x"});
  ASSERT_FALSE(derived.empty());
  for (const char* kept : {"listen 127.0.0.1:4000 http2;", "grpc_pass grpc://morvalen_backends;",
                           "location /MorvalenApiServer/ {", "keepalive 32;", "least_conn;",
                           "server 127.0.0.1:4001 max_fails=1 fail_timeout=10s;",
                           "server 127.0.0.1:4002 max_fails=1 fail_timeout=10s;"}) {
    EXPECT_NE(derived.find(kept), std::string::npos) << kept << "\n" << derived;
  }
  EXPECT_EQ(CountOf(derived, "server 127.0.0.1:"), 2) << derived;
}

bool nginxPresent() { return access(kNginxBin, X_OK) == 0; }
#define SKIP_WITHOUT_NGINX()                                                              \
  if (!nginxPresent()) {                                                                  \
    GTEST_SKIP() << kNginxBin << " is absent: install Debian's nginx package to run the " \
                 << "scale-out tests";                                                    \
  }

class ScaleOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NGINX();
    backend_ = std::make_unique<BackendProcess>();
    ASSERT_TRUE(backend_->ok()) << backend_->process().Stderr();
    std::vector<int> ports;
    for (int i = 0; i < kGateways; ++i) {
      gateways_.push_back(std::make_unique<GatewayProcess>(backend_->port()));
      ASSERT_TRUE(gateways_.back()->ok()) << gateways_.back()->process().Stderr();
      ports.push_back(gateways_.back()->port());
    }
    nginx_ = std::make_unique<NginxProcess>("deploy/nginx/nginx.conf", ports);
    ASSERT_TRUE(nginx_->ok()) << nginx_->Diagnostics();
  }

  std::vector<int> connectionCounts() {
    std::vector<int> counts;
    for (auto& g : gateways_) counts.push_back(g->Connections());
    return counts;
  }

  // Waits until the gateways have registered `total` clients between them.
  bool waitForConnections(int total) {
    for (int i = 0; i < 500; ++i) {
      int sum = 0;
      for (int c : connectionCounts()) sum += c;
      if (sum >= total) return sum == total;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<BackendProcess> backend_;
  std::vector<std::unique_ptr<GatewayProcess>> gateways_;
  std::unique_ptr<NginxProcess> nginx_;
};

TEST_F(ScaleOutTest, RequestsThroughTheBalancerAreAnsweredAndConnectionsSpreadOverEveryGateway) {
  std::vector<ws_test::WsTestClient> clients;
  for (int c = 0; c < kClients; ++c) {
    Result<ws_test::WsTestClient> client = OpenRpc(nginx_->port());
    ASSERT_TRUE(client.ok()) << client.error().Text() << "\n" << nginx_->Diagnostics();
    clients.push_back(std::move(*client));
  }
  // Every connection stays open while the others are made, so each one counts for the balancer.
  for (int round = 0; round < 5; ++round) {
    for (int c = 0; c < kClients; ++c) {
      std::vector<std::string> params{"c" + std::to_string(c), "r" + std::to_string(round)};
      int id = c * 100 + round;
      Result<std::string> reply = Call(clients[c], "greeter.hello", params, id);
      ASSERT_TRUE(reply.ok()) << reply.error().Text();
      EXPECT_EQ(*reply, ExpectedAnswer("greeter.hello", params, id));
    }
  }
  ASSERT_TRUE(waitForConnections(kClients));
  std::vector<int> counts = connectionCounts();
  for (int g = 0; g < kGateways; ++g) {
    EXPECT_GE(counts[g], 1) << "gateway " << g << " got no connection";
  }
}

TEST_F(ScaleOutTest, OnlyRpcGetsThroughTheBalancer) {
  // Straight to a gateway from 127.0.0.1 the diagnostic pages answer: that is what the balancer
  // must not pass on, since it connects from 127.0.0.1 for every client.
  Result<ws_test::HttpResponse> direct = HttpGet(gateways_[0]->port(), "/debug/requests");
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  ASSERT_EQ(direct->status, 200);

  const char* refused[] = {"/debug/requests",
                           "/debug/events",
                           "/debug/requests?x=1",
                           "//debug/requests",
                           "/%64ebug/requests",
                           "/debug%2Frequests",
                           "/rpc/../debug/requests",
                           "/rpc/%2e%2e/debug/events",
                           "/rpc/",
                           "/RPC",
                           "/rpcx",
                           "/",
                           "/favicon.ico"};
  for (const char* path : refused) {
    Result<ws_test::HttpResponse> answer = HttpGet(nginx_->port(), path);
    ASSERT_TRUE(answer.ok()) << path << ": " << answer.error().Text();
    EXPECT_EQ(answer->status, 404) << path;
    EXPECT_EQ(answer->Header("Server"), "nginx") << path;
    EXPECT_NE(answer->body.find("404 Not Found"), std::string::npos) << path;
  }

  // Paths that nginx takes for /rpc reach the gateway as "/rpc" itself, query string kept.
  for (const char* path : {"/rpc", "/rpc?token=abc", "/debug/../rpc", "//rpc", "/%72pc"}) {
    Result<ws_test::WsTestClient> client = OpenRpc(nginx_->port(), path);
    ASSERT_TRUE(client.ok()) << path << ": " << client.error().Text();
    Result<std::string> reply = Call(*client, "echo.say", {"hi"}, 1);
    ASSERT_TRUE(reply.ok()) << path << ": " << reply.error().Text();
    EXPECT_EQ(*reply, ExpectedAnswer("echo.say", {"hi"}, 1)) << path;
  }
  // A plain GET of /rpc is passed on, and the gateway refuses it as it would without nginx.
  Result<ws_test::HttpResponse> plain = HttpGet(nginx_->port(), "/rpc");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->status, 503);
  EXPECT_EQ(plain->body.rfind("Websocket Error: ", 0), 0u) << plain->body;
}

// One client of the kill test: calls in a loop, and when its connection ends, reconnects through
// the balancer and sends the unanswered request again.
struct LoopingClient {
  int index = 0;
  int answered = 0;  // before and after the kill
  int answered_after_kill = 0;
  int connection_ends = 0;
  std::string failure;
};

// Answers per client, for the main thread to wait on.
class Progress {
 public:
  explicit Progress(int clients) : answers_(clients, 0) {}
  void Answered(int client) {
    std::lock_guard lock(mtx_);
    ++answers_[client];
    changed_.notify_all();
  }
  bool WaitForEach(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mtx_);
    return changed_.wait_for(lock, timeout, [&] {
      for (int a : answers_) {
        if (a < n) return false;
      }
      return true;
    });
  }

 private:
  std::mutex mtx_;
  std::condition_variable changed_;
  std::vector<int> answers_;
};

// The kill as the clients see it: `killing` is set before the gateway is killed, so a connection
// that ends finds it set; `killed` after, so an answer to a request sent once it is set comes
// from a gateway that survived.
struct KillFlags {
  std::atomic<bool> killing{false};
  std::atomic<bool> killed{false};
};

constexpr int kAnswersAfterKill = 20;
constexpr int kMaxAttempts = 400;

Result<ws_test::WsTestClient> reconnect(int port) {
  Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    Result<ws_test::WsTestClient> client = OpenRpc(port);
    if (client.ok()) return client;
    last = client.error();
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

void runClient(int port, const KillFlags& flags, Progress& progress, LoopingClient& me) {
  Result<ws_test::WsTestClient> client = reconnect(port);
  if (!client.ok()) {
    me.failure = "first connect: " + client.error().Text();
    return;
  }
  for (int attempt = 0; attempt < kMaxAttempts && me.answered_after_kill < kAnswersAfterKill;
       ++attempt) {
    bool after_kill = flags.killed.load();
    std::vector<std::string> params{"c" + std::to_string(me.index), std::to_string(me.answered)};
    int id = me.index * 1000 + me.answered;
    Result<std::string> reply = Call(*client, "greeter.hello", params, id);
    if (!reply.ok()) {
      if (reply.error().IsTimeout() || !flags.killing.load()) {
        me.failure = "call " + std::to_string(id) + ": " + reply.error().Text();
        return;
      }
      ++me.connection_ends;
      client = reconnect(port);
      if (!client.ok()) {
        me.failure = "reconnect: " + client.error().Text();
        return;
      }
      continue;
    }
    if (*reply != ExpectedAnswer("greeter.hello", params, id)) {
      me.failure = "wrong answer " + *reply;
      return;
    }
    ++me.answered;
    if (after_kill) ++me.answered_after_kill;
    progress.Answered(me.index);
    std::this_thread::sleep_for(2ms);
  }
  if (me.answered_after_kill < kAnswersAfterKill) me.failure = "ran out of attempts";
}

TEST_F(ScaleOutTest, ClientsOfAKilledGatewayReconnectThroughTheBalancerToTheOthers) {
  KillFlags flags;
  Progress progress(kClients);
  std::vector<LoopingClient> runs(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    runs[c].index = c;
    threads.emplace_back([&, c] { runClient(nginx_->port(), flags, progress, runs[c]); });
  }
  // Mid-run: every client has had answers and is still calling.
  bool running = progress.WaitForEach(5, 20s);
  bool all_connected = waitForConnections(kClients);
  std::vector<int> before = connectionCounts();
  flags.killing = true;
  gateways_[0]->Kill();
  flags.killed = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(running);
  ASSERT_TRUE(all_connected);

  int ends = 0;
  for (const LoopingClient& run : runs) {
    EXPECT_EQ(run.failure, "") << "client " << run.index;
    EXPECT_GE(run.answered_after_kill, kAnswersAfterKill) << "client " << run.index;
    EXPECT_LE(run.connection_ends, 1) << "client " << run.index;
    ends += run.connection_ends;
  }
  for (int g = 0; g < kGateways; ++g) EXPECT_GE(before[g], 1) << "gateway " << g;
  // Exactly the killed gateway's clients saw their connection end, and all of them came back on
  // the other gateways.
  EXPECT_EQ(ends, before[0]);
  std::vector<int> after = connectionCounts();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1] + after[2], before[1] + before[2] + before[0]);
}

TEST(BackendBalancingTest, CallsOfOneClientSpreadOverTheBackendsBehindNginx) {
  SKIP_WITHOUT_NGINX();
  // The second backend answers every call with an error of its own, so each answer tells which
  // backend made it.
  const std::string second = "answered by the second backend";
  BackendProcess first_backend;
  BackendProcess second_backend({"--fail-every", "1", "--fail-code", "2", "--fail-msg", second});
  ASSERT_TRUE(first_backend.ok() && second_backend.ok());
  NginxProcess balancer("deploy/nginx/grpc-backends.conf",
                        {first_backend.port(), second_backend.port()});
  ASSERT_TRUE(balancer.ok()) << balancer.Diagnostics();
  GatewayProcess gateway(balancer.port());
  ASSERT_TRUE(gateway.ok()) << gateway.process().Stderr();

  Result<ws_test::WsTestClient> client = OpenRpc(gateway.port());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  const std::string from_second = R"({"protocol":"p","error":{"code":-32000,"message":"rpc error: )"
                                  R"(code = Unknown desc = )" +
                                  second +
                                  R"(","data":{"code":2,)"
                                  R"("message":")" +
                                  second + R"("}},"id":)";
  int firsts = 0, seconds = 0;
  for (int id = 1; id <= 20; ++id) {
    Result<std::string> reply = Call(*client, "t.m", {std::to_string(id)}, id);
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    if (*reply == ExpectedAnswer("t.m", {std::to_string(id)}, id)) {
      ++firsts;
    } else {
      EXPECT_EQ(*reply, from_second + std::to_string(id) + "}");
      ++seconds;
    }
  }
  EXPECT_GE(firsts, 1);
  EXPECT_GE(seconds, 1);
}

}  // namespace
}  // namespace morvalen::testing
