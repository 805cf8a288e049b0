// The exposition read by its real consumers: Debian's Prometheus Python client parses it, and a
// Prometheus server scrapes the admin listener and answers queries over what it scraped. Both
// are installed by scripts/setup-tests; a missing one fails the test rather than skipping it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "admin/admin_server.h"
#include "admin/tests/http_get.h"
#include "tests/support/process.h"

namespace morvalen::admin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using morvalen::testing::ChildProcess;
using morvalen::testing::TempDir;
using Clock = Metrics::Clock;

constexpr auto kLimit = 60s;  // for every wait on another process

std::string MissingTool(const std::string& path, const std::string& what) {
  if (!path.empty() && access(path.c_str(), X_OK) == 0) return "";
  return what + " is missing (" + (path.empty() ? "not found at configure time" : path) +
         "): scripts/setup-tests installs it";
}

ChildProcess::Options Program(std::string path, std::vector<std::string> args) {
  ChildProcess::Options options;
  options.path = std::move(path);
  options.args = std::move(args);
  return options;
}

std::string PercentEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Records a known set of events on two shards.
void RecordSome(const Metrics& metrics, int results) {
  const auto t0 = Clock::now();
  for (int i = 0; i < results; ++i) {
    metrics.shard(i % 2).RequestFinished(RequestOutcome::kResult, t0, t0 + 2ms);
  }
}

class ScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_.SetBackendConnectionsSource([] {
      BackendConnectionCounts counts{};
      counts[static_cast<size_t>(BackendConnectionState::kReady)] = 2;
      return counts;
    });
    Error err = admin_.Start("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.Text();
  }

  std::string metricsUrl() const {
    return "http://127.0.0.1:" + std::to_string(admin_.Port()) + "/metrics";
  }

  Metrics metrics_{2};
  AdminServer admin_{metrics_, {}};
};

TEST_F(ScrapeTest, ThePythonClientParserReadsEveryFamily) {
  const std::string missing = MissingTool(MORVALEN_SYSTEM_PYTHON, "python3 of Debian");
  ASSERT_EQ(missing, "");
  RecordSome(metrics_, 7);
  const auto t0 = Clock::now();
  metrics_.shard(0).BackendCallFinished(14, t0, t0 + 30ms);
  metrics_.shard(1).HandshakeRejected(HandshakeRejection::kOrigin);
  metrics_.shard(1).ConnectionOpened();

  ChildProcess parser(Program(MORVALEN_SYSTEM_PYTHON, {MORVALEN_PARSE_METRICS, metricsUrl()}));
  ASSERT_EQ(parser.Wait(kLimit), 0) << parser.Stderr()
                                    << "\n(python3-prometheus-client is installed by "
                                       "scripts/setup-tests)";
  const json out = json::parse(parser.Stdout());
  EXPECT_EQ(out["content_type"], "text/plain; version=0.0.4; charset=utf-8");
  // The parser names a counter family without its _total suffix, so the gauge
  // morvalen_connections and the counter morvalen_connections_total share a family name.
  auto family = [&](const std::string& name, const std::string& type) -> const json* {
    for (const json& f : out["families"]) {
      if (f["name"] == name && f["type"] == type) return &f;
    }
    return nullptr;
  };
  struct Expected {
    const char* family;
    const char* type;
  } expected[] = {{"morvalen_connections", "gauge"},
                  {"morvalen_connections", "counter"},
                  {"morvalen_requests", "counter"},
                  {"morvalen_backend_errors", "counter"},
                  {"morvalen_request_duration_seconds", "histogram"},
                  {"morvalen_backend_call_duration_seconds", "histogram"},
                  {"morvalen_handshake_rejections", "counter"},
                  {"morvalen_backend_connections", "gauge"},
                  {"morvalen_log_dropped", "counter"},
                  {"process_cpu_seconds", "counter"},
                  {"process_resident_memory_bytes", "gauge"},
                  {"process_open_fds", "gauge"},
                  {"process_start_time_seconds", "gauge"}};
  for (const auto& e : expected) {
    const json* f = family(e.family, e.type);
    ASSERT_NE(f, nullptr) << e.family << " " << e.type << "\n" << out.dump(1);
    EXPECT_NE((*f)["help"], "") << e.family;
  }

  // The value of the sample `sample` with `labels`, in whichever family holds it.
  auto value = [&](const std::string& sample, const json& labels) {
    for (const json& f : out["families"]) {
      for (const json& s : f["samples"]) {
        if (s[0] == sample && s[1] == labels) return s[2];
      }
    }
    return json();
  };
  EXPECT_EQ(value("morvalen_requests_total", {{"outcome", "result"}}), 7);
  EXPECT_EQ(value("morvalen_requests_total", {{"outcome", "no_client"}}), 0);
  EXPECT_EQ(value("morvalen_backend_errors_total", {{"code", "Unavailable"}}), 1);
  EXPECT_EQ(value("morvalen_handshake_rejections_total", {{"reason", "origin"}}), 1);
  EXPECT_EQ(value("morvalen_backend_connections", {{"state", "ready"}}), 2);
  EXPECT_EQ(value("morvalen_connections", json::object()), 1);
  EXPECT_EQ(value("morvalen_connections_total", json::object()), 1);
  EXPECT_EQ(value("morvalen_request_duration_seconds_bucket", {{"le", "0.001"}}), 0);
  EXPECT_EQ(value("morvalen_request_duration_seconds_bucket", {{"le", "0.0025"}}), 7);
  EXPECT_EQ(value("morvalen_request_duration_seconds_bucket", {{"le", "+Inf"}}), 7);
  EXPECT_EQ(value("morvalen_request_duration_seconds_count", json::object()), 7);
  EXPECT_NEAR(value("morvalen_request_duration_seconds_sum", json::object()).get<double>(), 0.014,
              1e-12);
  EXPECT_GT(value("process_resident_memory_bytes", json::object()).get<double>(), 0);
}

// A Prometheus server of the test's own, on a free loopback port with its data in a temporary
// folder, scraping the admin listener every second and evaluating the shipped alert rules.
class PrometheusServer {
 public:
  PrometheusServer(uint16_t target_port) : port_(morvalen::testing::FreePort()) {
    dir_.Write("prometheus.yml",
               "global:\n"
               "  scrape_interval: 1s\n"
               "  scrape_timeout: 1s\n"
               "  evaluation_interval: 1s\n"
               "rule_files:\n"
               "  - " MORVALEN_PROMETHEUS_DIR
               "/morvalen-alerts.yml\n"
               "scrape_configs:\n"
               "  - job_name: morvalen-gateway\n"
               "    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
                   std::to_string(target_port) + "']\n");
    child_ = std::make_unique<ChildProcess>(
        Program(MORVALEN_PROMETHEUS,
                {"--config.file=" + dir_.path() + "/prometheus.yml",
                 "--storage.tsdb.path=" + dir_.path() + "/data",
                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"}));
  }

  ~PrometheusServer() {
    // Stopped by its PID, politely first.
    if (!child_->Wait(0ms)) {
      kill(child_->pid(), SIGTERM);
      if (!child_->Wait(10s)) child_->Kill();
    }
  }

  // Waits until the server answers as ready.
  bool WaitReady() {
    return poll([&] { return get("/-/ready").status == 200; });
  }

  // The value of the one series that `query` selects, or nothing while it selects none.
  std::optional<double> Query(const std::string& query) {
    testing::HttpAnswer answer = get("/api/v1/query?query=" + PercentEncode(query));
    if (answer.status != 200) return std::nullopt;
    const json body = json::parse(answer.body, nullptr, false);
    if (body.is_discarded() || body["status"] != "success") return std::nullopt;
    const json& result = body["data"]["result"];
    if (result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  // Waits until `query` reads `want`; the last value read otherwise.
  std::optional<double> WaitFor(const std::string& query, double want) {
    std::optional<double> last;
    poll([&] {
      last = Query(query);
      return last && *last == want;
    });
    return last;
  }

  json Get(const std::string& target) { return json::parse(get(target).body, nullptr, false); }

  std::string Stderr() { return child_->Stderr(); }
  bool poll(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (child_->Wait(0ms)) return false;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

 private:
  testing::HttpAnswer get(const std::string& target) {
    return testing::HttpRequest(static_cast<uint16_t>(port_), target);
  }

  int port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(ScrapeTest, APrometheusServerScrapesAndQueries) {
  ASSERT_EQ(MissingTool(MORVALEN_PROMETHEUS, "prometheus (Debian package prometheus)"), "");
  RecordSome(metrics_, 7);
  PrometheusServer prometheus(admin_.Port());
  ASSERT_TRUE(prometheus.WaitReady()) << prometheus.Stderr();

  const std::string results = R"(morvalen_requests_total{outcome="result"})";
  EXPECT_EQ(prometheus.WaitFor(results, 7), 7) << prometheus.Stderr();
  // Later requests show up in later scrapes.
  RecordSome(metrics_, 5);
  EXPECT_EQ(prometheus.WaitFor(results, 12), 12);
  EXPECT_EQ(prometheus.Query(R"(up{job="morvalen-gateway"})"), 1);
  EXPECT_EQ(prometheus.Query(R"(morvalen_backend_connections{state="ready"})"), 2);
  // The gauge and the counter whose names differ only by _total are both stored.
  EXPECT_EQ(prometheus.Query("morvalen_connections"), 0);
  EXPECT_EQ(prometheus.Query("morvalen_connections_total"), 0);
  // Every request took 2 ms: the 99th percentile lies in the (1 ms, 2.5 ms] bucket.
  auto p99 = prometheus.Query("histogram_quantile(0.99, morvalen_request_duration_seconds_bucket)");
  ASSERT_TRUE(p99);
  EXPECT_GT(*p99, 0.001);
  EXPECT_LE(*p99, 0.0025);

  // The scrape itself went through without complaint.
  const json targets = prometheus.Get("/api/v1/targets");
  ASSERT_EQ(targets["data"]["activeTargets"].size(), 1u) << targets.dump(1);
  EXPECT_EQ(targets["data"]["activeTargets"][0]["health"], "up");
  EXPECT_EQ(targets["data"]["activeTargets"][0]["lastError"], "");

  // The shipped alert rules load and evaluate against the real series without errors.
  json rules;
  const bool evaluated = prometheus.poll([&] {
    rules = prometheus.Get("/api/v1/rules");
    if (rules.is_discarded() || rules["data"]["groups"].empty()) return false;
    for (const json& rule : rules["data"]["groups"][0]["rules"]) {
      if (rule["health"] != "ok") return false;
    }
    return true;
  });
  EXPECT_TRUE(evaluated) << rules.dump(1);
  EXPECT_EQ(rules["data"]["groups"][0]["rules"].size(), 4u);
}

TEST(AlertRulesTest, PromtoolChecksTheExampleAndTheRulesFireAsMeant) {
  ASSERT_EQ(MissingTool(MORVALEN_PROMTOOL, "promtool (Debian package prometheus)"), "");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"check", "config", MORVALEN_PROMETHEUS_DIR "/prometheus.yml"}},
               {{"check", "config", MORVALEN_PROMETHEUS_DIR "/prometheus-kubernetes.yml"}},
               {{"check", "rules", MORVALEN_PROMETHEUS_DIR "/morvalen-alerts.yml"}},
               {{"test", "rules", MORVALEN_ALERT_RULES_TEST}}};
  for (const auto& c : cases) {
    ChildProcess promtool(Program(MORVALEN_PROMTOOL, c.args));
    EXPECT_EQ(promtool.Wait(kLimit), 0) << c.args[0] << " " << c.args[1] << "\n"
                                        << promtool.Stdout() << promtool.Stderr();
  }
}

}  // namespace
}  // namespace morvalen::admin
