#include "admin/admin_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
    admin_ = std::make_unique<AdminServer>(
        metrics_, Readiness{.draining = [this] { return draining_.load(); },
                            .overloaded = [this] { return overloaded_.load(); },
                            .backend_connected = [this] { return connected_.load(); }});
    Error err = admin_->Start("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.Text();
  }

  HttpAnswer get(const std::string& target, bhttp::verb method = bhttp::verb::get) {
    return HttpRequest(admin_->Port(), target, method);
  }

  Metrics metrics_{2};
  std::atomic<bool> draining_{false};
  std::atomic<bool> connected_{true};
  std::atomic<bool> overloaded_{false};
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

TEST_F(AdminServerTest, ReadinessFollowsTheDrainTheMemoryGuardAndTheBackend) {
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
  metrics_.shard(0).BackendCallFinished(0, now - 1ms, now);
  expect(200, "ok\n");
  // ...a failed one does not, nor does an old success.
  EXPECT_EQ(admin_->NotReadyReason(now + kRecentBackendSuccess), "backend unavailable\n");
  metrics_.shard(1).BackendCallFinished(14, now, now + 1ms);
  EXPECT_EQ(admin_->NotReadyReason(now + kRecentBackendSuccess + 1ms), "backend unavailable\n");
  connected_ = true;
  expect(200, "ok\n");
  // The memory guard outranks the backend, the drain outranks both.
  overloaded_ = true;
  expect(503, "overloaded\n");
  connected_ = false;
  expect(503, "overloaded\n");
  overloaded_ = false;
  connected_ = true;
  expect(200, "ok\n");
  overloaded_ = true;
  draining_ = true;
  expect(503, "draining\n");
  overloaded_ = false;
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

// Threads that each run an io_context, as the I/O threads do; a task posted to one of them can
// hold it up for a while.
class Threads {
 public:
  explicit Threads(int n) {
    for (int i = 0; i < n; ++i) {
      auto& context = contexts_.emplace_back(std::make_unique<boost::asio::io_context>());
      guards_.emplace_back(context->get_executor());
      threads_.emplace_back([&context = *context] { context.run(); });
    }
  }
  ~Threads() {
    Release();
    guards_.clear();
    for (auto& t : threads_) t.join();
  }
  std::vector<PostToThread> Posts() {
    std::vector<PostToThread> posts;
    for (auto& context : contexts_) {
      posts.emplace_back([&context = *context](std::function<void()> task) {
        boost::asio::post(context, std::move(task));
      });
    }
    return posts;
  }
  // Holds up thread `i` until Release (or 10 s).
  void Wedge(int i) {
    boost::asio::post(*contexts_[i], [this] {
      std::unique_lock lock(mtx_);
      released_cv_.wait_for(lock, 10s, [this] { return released_; });
    });
  }
  void Release() {
    std::lock_guard lock(mtx_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::mutex mtx_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// /healthz says whether every I/O thread runs what is posted to it: a wedged one fails the probe,
// within about the liveness limit, and the probe passes again once the thread runs. (The
// fixture's admin server asks no thread.)
TEST_F(AdminServerTest, AWedgedIOThreadFailsTheProbe) {
  Metrics metrics(1);
  Threads io(3);
  AdminServer admin(metrics, {}, io.Posts());
  ASSERT_TRUE(admin.Start("127.0.0.1:0").ok());
  HttpAnswer alive = HttpRequest(admin.Port(), "/healthz");
  EXPECT_EQ(alive.status, 200) << alive.error;
  EXPECT_EQ(alive.body, "ok\n");

  io.Wedge(1);
  const auto asked = std::chrono::steady_clock::now();
  HttpAnswer wedged = HttpRequest(admin.Port(), "/healthz");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(wedged.status, 503) << wedged.error;
  EXPECT_EQ(wedged.body, "I/O thread stalled\n");
  EXPECT_GE(took, kLivenessLimit);
  // The admin thread did not wait for the wedged one: other paths are answered meanwhile.
  EXPECT_EQ(HttpRequest(admin.Port(), "/readyz").status, 503);

  io.Release();
  HttpAnswer again = HttpRequest(admin.Port(), "/healthz");
  EXPECT_EQ(again.status, 200) << again.error;
  admin.Stop();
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
