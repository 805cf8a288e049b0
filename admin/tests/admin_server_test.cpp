/*
 * Runs a real admin server on a loopback port and checks its answers over HTTP. The fixture starts
 * the server on a fixture-owned Metrics object and two flags; tests record calls or flip a flag,
 * then fetch a path and compare status and body. Readiness at a chosen moment is asked of the
 * server directly, so the passing of the success window needs no sleep. The last test starts
 * servers of its own to check start-up errors.
 */
#include "admin/admin_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "admin/tests/http_get.h"

namespace morvalen::admin {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpRequest;
namespace bhttp = boost::beast::http;

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callbacks read the flags anew at each call, so assigning a flag changes readiness while
    // the server runs.
    admin_ = std::make_unique<AdminServer>(
        metrics_, Readiness{.draining = [this] { return draining_.load(); },
                            .backend_connected = [this] { return connected_.load(); }});
    // Port 0 lets the system pick a free port; get() asks Port() for the one chosen.
    Error err = admin_->Start("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.Text();
  }

  HttpAnswer get(const std::string& target, bhttp::verb method = bhttp::verb::get) {
    return HttpRequest(admin_->Port(), target, method);
  }

  // Declared before admin_, so destroyed after it: the server's callbacks read the two flags.
  Metrics metrics_{2};
  std::atomic<bool> draining_{false};
  std::atomic<bool> connected_{true};
  std::unique_ptr<AdminServer> admin_;
};

TEST_F(AdminServerTest, PathsAndTheirAnswers) {
  // Recorded on the second shard; the scrape below must show it as 1 in the summed series.
  metrics_.shard(1).RequestFinished(RequestOutcome::kResult, Metrics::Clock::now(),
                                    Metrics::Clock::now());
  struct Case {
    std::string target;
    bhttp::verb method;
    int status;
    std::string body_start;  // the body begins with it
  } cases[] = {
      {"/healthz", bhttp::verb::get, 200, "ok\n"},
      {"/healthz?verbose", bhttp::verb::get, 200, "ok\n"},
      {"/readyz", bhttp::verb::get, 200, "ok\n"},
      {"/metrics", bhttp::verb::get, 200, "# HELP morvalen_connections "},
      {"/", bhttp::verb::get, 404, "404 page not found\n"},
      {"/rpc", bhttp::verb::get, 404, "404 page not found\n"},
      {"/debug/requests", bhttp::verb::get, 404, "404 page not found\n"},
      {"/metrics/", bhttp::verb::get, 404, "404 page not found\n"},
      {"/healthz", bhttp::verb::post, 405, "405 method not allowed\n"},
      {"/metrics", bhttp::verb::delete_, 405, "405 method not allowed\n"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = get(c.target, c.method);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << answer.error;
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(answer.body.rfind(c.body_start, 0), 0u) << c.target << ": " << answer.body;
  }
  HttpAnswer metrics = get("/metrics");
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("\nmorvalen_requests_total{outcome=\"result\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(get("/healthz").content_type, "text/plain; charset=utf-8");
}

TEST_F(AdminServerTest, HeadAnswersWithoutABody) {
  HttpAnswer answer = get("/healthz", bhttp::verb::head);
  EXPECT_EQ(answer.status, 200) << answer.error;
  // The length of "ok\n", announced although no body follows.
  EXPECT_EQ(answer.content_length, "3");
  EXPECT_EQ(answer.body, "");
}

TEST_F(AdminServerTest, ReadinessFollowsTheDrainAndTheBackend) {
  auto expect = [&](int status, const std::string& body) {
    HttpAnswer answer = get("/readyz");
    EXPECT_EQ(answer.status, status) << answer.error;
    EXPECT_EQ(answer.body, body);
    EXPECT_EQ(get("/healthz").status, 200) << "health does not follow readiness";
  };
  expect(200, "ok\n");
  connected_ = false;
  expect(503, "backend unavailable\n");
  // A call that succeeded a moment ago shows the backend reachable without a ready connection...
  const auto now = Metrics::Clock::now();
  // The call ends at `now`, so at now + kRecentBackendSuccess its age equals the window, and that
  // already counts as too old.
  metrics_.shard(0).BackendCallFinished(0, now - 1ms, now);
  expect(200, "ok\n");
  // ...a failed one does not, nor does an old success.
  EXPECT_EQ(admin_->NotReadyReason(now + kRecentBackendSuccess), "backend unavailable\n");
  metrics_.shard(1).BackendCallFinished(14, now, now + 1ms);
  EXPECT_EQ(admin_->NotReadyReason(now + kRecentBackendSuccess + 1ms), "backend unavailable\n");
  connected_ = true;
  expect(200, "ok\n");
  draining_ = true;
  // Draining wins over a connected backend here, and over a lost one below, where both reasons
  // hold.
  expect(503, "draining\n");
  connected_ = false;
  expect(503, "draining\n");
}

TEST_F(AdminServerTest, StopEndsServingAndRepeats) {
  // Read before Stop, so that the request after it still has a port to try.
  const uint16_t port = admin_->Port();
  ASSERT_EQ(get("/healthz").status, 200);
  admin_->Stop();
  // Status 0 means no complete answer came back.
  EXPECT_EQ(HttpRequest(port, "/healthz").status, 0);
  admin_->Stop();
}

TEST(AdminServerStartTest, AnUnusableAddressIsAnError) {
  Metrics metrics(1);
  AdminServer first(metrics, {});
  ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
  AdminServer second(metrics, {});
  // The first server still holds this port, so the second cannot listen on it.
  Error err = second.Start("127.0.0.1:" + std::to_string(first.Port()));
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();
  EXPECT_FALSE(second.Start("no-port").ok());
  // Without callbacks, only a recent successful call makes the gateway ready.
  EXPECT_EQ(first.NotReadyReason(Metrics::Clock::now()), "backend unavailable\n");
}

}  // namespace
}  // namespace morvalen::admin
