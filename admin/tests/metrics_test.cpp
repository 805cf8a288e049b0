/*
 * Checks the metrics registry and the process figures by comparing what goes in with what comes
 * out. The registry tests record events through shards, then read them back merged, through the
 * accessors or the text from Render(). Event times are passed in as arguments, so durations are
 * exact and no registry test has to sleep. The process test instead takes two readings of the
 * running test program and compares them around a known change.
 */
#include "admin/metrics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>
#include <ctime>

#include "admin/process_stats.h"

namespace morvalen::admin {
namespace {

using namespace std::chrono_literals;
using Clock = Metrics::Clock;

// Matches a whole line, not a substring: "morvalen_connections 1" is not found in
// "morvalen_connections 12". The newline put before the text lets its first line match too; a last
// line without a newline would not.
bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Splits the events over two shards so that the expected figures come out only if the shards are
// summed.
TEST(GatewayMetricsTest, RecordingLandsInTheNamedSeries) {
  Metrics metrics(2);
  MetricsShard a = metrics.shard(0);
  MetricsShard b = metrics.shard(1);
  const auto t0 = Clock::now();
  a.ConnectionOpened();
  a.ConnectionOpened();
  b.ConnectionClosed();  // a client of thread a, disconnected from thread b
  a.RequestFinished(RequestOutcome::kResult, t0, t0 + 2ms);
  b.RequestFinished(RequestOutcome::kNoAnswer, t0, t0 + 20ms);
  a.BackendCallFinished(0, t0, t0 + 1ms);
  b.BackendCallFinished(14, t0, t0 + 300ms);
  b.BackendCallFinished(99, t0, t0 + 1ms);  // outside the known codes
  a.HandshakeRejected(HandshakeRejection::kOrigin);
  a.HandshakeRejected(HandshakeRejection::kEarlyData);

  // Two opened on one shard and one closed on the other leave 1; the total below stays at 2,
  // because closing does not lower a counter.
  EXPECT_EQ(metrics.Connections(), 1);
  EXPECT_EQ(metrics.Requests(RequestOutcome::kResult), 1u);
  EXPECT_EQ(metrics.BackendErrors(14), 1u);
  // This is the call that ended with 99: a code outside the known range is counted under 2,
  // Unknown.
  EXPECT_EQ(metrics.BackendErrors(2), 1u);
  EXPECT_EQ(metrics.BackendErrors(0), 0u);

  const std::string text = metrics.Render();
  // Buckets are cumulative. The requests took 2 ms and 20 ms, so le="0.0025" holds one, le="0.025"
  // and everything above hold two, and the sum is 0.022. The backend calls took 1, 300 and 1 ms,
  // failures included, so le="0.25" holds two and le="0.5" all three. Series without events must
  // still appear, with the value 0.
  for (const char* line : {
           "# TYPE morvalen_connections gauge",
           "morvalen_connections 1",
           "# TYPE morvalen_connections_total counter",
           "morvalen_connections_total 2",
           "# TYPE morvalen_requests_total counter",
           "morvalen_requests_total{outcome=\"result\"} 1",
           "morvalen_requests_total{outcome=\"backend_error\"} 0",
           "morvalen_requests_total{outcome=\"no_client\"} 0",
           "morvalen_requests_total{outcome=\"no_answer\"} 1",
           "# TYPE morvalen_backend_errors_total counter",
           "morvalen_backend_errors_total{code=\"Canceled\"} 0",
           "morvalen_backend_errors_total{code=\"Unknown\"} 1",
           "morvalen_backend_errors_total{code=\"Unavailable\"} 1",
           "morvalen_backend_errors_total{code=\"Unauthenticated\"} 0",
           "# TYPE morvalen_request_duration_seconds histogram",
           "morvalen_request_duration_seconds_bucket{le=\"0.0025\"} 1",
           "morvalen_request_duration_seconds_bucket{le=\"0.025\"} 2",
           "morvalen_request_duration_seconds_bucket{le=\"10\"} 2",
           "morvalen_request_duration_seconds_bucket{le=\"+Inf\"} 2",
           "morvalen_request_duration_seconds_sum 0.022",
           "morvalen_request_duration_seconds_count 2",
           "# TYPE morvalen_backend_call_duration_seconds histogram",
           "morvalen_backend_call_duration_seconds_bucket{le=\"0.0001\"} 0",
           "morvalen_backend_call_duration_seconds_bucket{le=\"0.25\"} 2",
           "morvalen_backend_call_duration_seconds_bucket{le=\"0.5\"} 3",
           "morvalen_backend_call_duration_seconds_count 3",
           "# TYPE morvalen_handshake_rejections_total counter",
           "morvalen_handshake_rejections_total{reason=\"origin\"} 1",
           "morvalen_handshake_rejections_total{reason=\"early_data\"} 1",
           "morvalen_handshake_rejections_total{reason=\"method\"} 0",
           "# TYPE morvalen_backend_connections gauge",
           "morvalen_backend_connections{state=\"ready\"} 0",
           "# TYPE morvalen_log_dropped_total counter",
           "morvalen_log_dropped_total 0",
           "# TYPE process_cpu_seconds_total counter",
           "# TYPE process_resident_memory_bytes gauge",
           "# TYPE process_open_fds gauge",
           "# TYPE process_start_time_seconds gauge",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  // The label must be absent altogether; a series for it with the value 0 would fail here as well.
  EXPECT_EQ(text.find("code=\"OK\""), std::string::npos) << "a success is not an error";
}

TEST(GatewayMetricsTest, BackendConnectionsComeFromTheSourceWhenScraped) {
  Metrics metrics(1);
  int scrapes = 0;
  metrics.SetBackendConnectionsSource([&] {
    ++scrapes;
    // The braces zero every state, so those not set below are expected to render as 0 rather than
    // be left out.
    BackendConnectionCounts counts{};
    counts[static_cast<size_t>(BackendConnectionState::kReady)] = 3;
    counts[static_cast<size_t>(BackendConnectionState::kTransientFailure)] = 1;
    return counts;
  });
  const std::string text = metrics.Render();
  // One call per Render, so the states of a scrape come from a single snapshot.
  EXPECT_EQ(scrapes, 1);
  EXPECT_TRUE(Has(text, "morvalen_backend_connections{state=\"idle\"} 0"));
  EXPECT_TRUE(Has(text, "morvalen_backend_connections{state=\"ready\"} 3"));
  EXPECT_TRUE(Has(text, "morvalen_backend_connections{state=\"transient_failure\"} 1"));
  EXPECT_TRUE(Has(text, "morvalen_backend_connections{state=\"shutdown\"} 0"));
}

TEST(GatewayMetricsTest, DroppedLogEntriesComeFromTheSourceWhenScraped) {
  Metrics metrics(1);
  uint64_t dropped = 7;
  metrics.SetLogDroppedSource([&] { return dropped; });
  EXPECT_TRUE(Has(metrics.Render(), "morvalen_log_dropped_total 7"));
  // Changed without registering the source again: a value cached at the first scrape would still
  // read 7.
  dropped = 12;
  EXPECT_TRUE(Has(metrics.Render(), "morvalen_log_dropped_total 12"));
}

// The latest success is chosen by its finish time, not by the order of recording. Shard 1 records
// a success last, at t0 + 2 ms, yet the one at t0 + 5 ms on shard 0 wins, and the failure at t0 +
// 9 ms is ignored. Before the first success the result is empty.
TEST(GatewayMetricsTest, TheLatestSuccessfulCallIsKept) {
  Metrics metrics(2);
  EXPECT_FALSE(metrics.LastBackendSuccess());
  const auto t0 = Clock::now();
  metrics.shard(0).BackendCallFinished(0, t0, t0 + 5ms);
  metrics.shard(1).BackendCallFinished(14, t0, t0 + 9ms);  // a failure is no success
  metrics.shard(1).BackendCallFinished(0, t0, t0 + 2ms);
  ASSERT_TRUE(metrics.LastBackendSuccess());
  EXPECT_EQ(*metrics.LastBackendSuccess(), t0 + 5ms);
}

TEST(GatewayMetricsTest, NamesOfTheFixedLabelSets) {
  EXPECT_EQ(StatusCodeName(0), "OK");
  EXPECT_EQ(StatusCodeName(4), "DeadlineExceeded");
  EXPECT_EQ(StatusCodeName(16), "Unauthenticated");
  // 17 and -1 lie just outside the two ends of the known range, 0 to 16.
  EXPECT_EQ(StatusCodeName(17), "Unknown");
  EXPECT_EQ(StatusCodeName(-1), "Unknown");
  EXPECT_EQ(RequestOutcomeName(RequestOutcome::kBackendError), "backend_error");
  EXPECT_EQ(HandshakeRejectionName(HandshakeRejection::kVersion), "version");
  EXPECT_EQ(BackendConnectionStateName(BackendConnectionState::kTransientFailure),
            "transient_failure");
}

TEST(ProcessStatsTest, FiguresDescribeThisProcess) {
  auto before = ReadProcessStats();
  ASSERT_TRUE(before.ok()) << before.error().Text();
  // Burn a little CPU and open two more descriptors.
  const std::clock_t until = std::clock() + CLOCKS_PER_SEC / 20;
  // Volatile keeps the compiler from dropping the loop, whose result is not used.
  volatile uint64_t spin = 0;
  while (std::clock() < until) spin = spin + 1;
  // Both descriptors have to stay open until the second reading is taken. They are closed before
  // the assertion on it, which would otherwise return early and leak them.
  const int fd1 = open("/dev/null", O_RDONLY);
  const int fd2 = open("/dev/null", O_RDONLY);
  auto after = ReadProcessStats();
  close(fd1);
  close(fd2);
  ASSERT_TRUE(after.ok());

  EXPECT_GT(after->cpu_seconds, 0);
  EXPECT_GE(after->cpu_seconds, before->cpu_seconds);
  // An exact difference, so nothing else in the process may open or close a descriptor between the
  // two readings.
  EXPECT_EQ(after->open_fds, before->open_fds + 2);
  // At least 1 MiB, a floor that would catch a figure reported in pages or KiB for a small
  // process.
  EXPECT_GT(after->resident_bytes, 1u << 20);
  EXPECT_GE(after->virtual_bytes, after->resident_bytes);
  // time() gives whole seconds, hence the second of slack in the upper bound. The lower bound
  // assumes that the test program started less than an hour ago.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(after->start_time_seconds, now + 1);
  EXPECT_GT(after->start_time_seconds, now - 3600);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit is compared only when there is one; an unlimited process skips the check.
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(after->max_fds, limit.rlim_cur);
  }
}

}  // namespace
}  // namespace morvalen::admin
