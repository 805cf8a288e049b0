/*
 * Checks the registry through its public calls: metrics are added, Start lays out the shards,
 * shards record, and the sums or the rendered text are compared. Start comes after the last Add,
 * since offsets and cell counts are fixed by then. The first tests use hand-computed totals on one
 * thread; the last runs recorders against a scraper to check that additions are not lost and that
 * a scrape agrees with itself.
 */
#include "admin/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvalen::admin {
namespace {

using namespace std::chrono_literals;

// The value of the sample line that begins with `series` ("name{labels}"), or -1.
double SampleValue(const std::string& text, const std::string& series) {
  // The newline ties the match to a line start and the space ends the name, so "open" does not
  // match "open_total".
  const std::string key = "\n" + series + " ";
  const auto at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  // `at` counts in the text with the extra newline, one ahead of `text` itself, hence the - 1. For
  // "open 4" the key has 6 characters and `at` is 0, so the number starts at index 5.
  return std::stod(text.substr(at + key.size() - 1));
}

TEST(MetricsRegistryTest, CountersGaugesAndHistogramsSumOverShards) {
  Registry registry;
  CounterRef plain = registry.AddCounter("jobs_total", "Jobs.");
  CounterRef by_kind = registry.AddCounter("kinds_total", "Kinds.", "kind", {"a", "b", "c"});
  GaugeRef open = registry.AddGauge("open", "Open now.");
  HistogramRef took = registry.AddHistogram("took_seconds", "Took.", {1ms, 10ms, 100ms});
  registry.Start(3);

  for (unsigned s = 0; s < 3; ++s) {
    Shard shard = registry.shard(s);
    // The shards add 1, 2 and 3, which makes 6.
    shard.Add(plain, 0, s + 1);
    shard.Add(by_kind, 2);
    // 3 - 2 + 3 = 4. The negative step is added as a wrapped unsigned number, and the sum comes
    // out right modulo 2^64.
    shard.Move(open, 0, s == 1 ? -2 : 3);
    shard.Observe(took, 1ms);  // a bound itself counts in its own bucket
    shard.Observe(took, 50ms);
  }
  // Above the last bound of 100 ms, so it counts only in +Inf.
  registry.shard(0).Observe(took, 5s);
  registry.shard(2).Observe(took, -1ms);  // a clock that stepped back counts as no time

  EXPECT_EQ(registry.Sum(plain), 6u);
  EXPECT_EQ(registry.Sum(by_kind, 0), 0u);
  EXPECT_EQ(registry.Sum(by_kind, 2), 3u);
  EXPECT_EQ(registry.Sum(open), 4);

  const std::string text = registry.Render();
  EXPECT_EQ(SampleValue(text, "jobs_total"), 6);
  EXPECT_EQ(SampleValue(text, "kinds_total{kind=\"a\"}"), 0);
  EXPECT_EQ(SampleValue(text, "kinds_total{kind=\"c\"}"), 3);
  EXPECT_EQ(SampleValue(text, "open"), 4);
  // Three 1 ms observations and the negative one make 4. The 10 ms bucket adds none, the three of
  // 50 ms give 7 and the 5 s one gives 8. The sum is 3 * 0.051 + 5 = 5.153, to which the negative
  // one adds nothing.
  EXPECT_EQ(SampleValue(text, "took_seconds_bucket{le=\"0.001\"}"), 4);
  EXPECT_EQ(SampleValue(text, "took_seconds_bucket{le=\"0.01\"}"), 4);
  EXPECT_EQ(SampleValue(text, "took_seconds_bucket{le=\"0.1\"}"), 7);
  EXPECT_EQ(SampleValue(text, "took_seconds_bucket{le=\"+Inf\"}"), 8);
  EXPECT_EQ(SampleValue(text, "took_seconds_count"), 8);
  EXPECT_DOUBLE_EQ(SampleValue(text, "took_seconds_sum"), 3 * 0.051 + 5);
}

TEST(MetricsRegistryTest, FamiliesKeepTheirOrderAndCarryHelpAndType) {
  Registry registry;
  registry.AddCounter("b_total", "Bees.");
  // Mixes computed and collected families with stored ones, to show that output follows the order
  // of adding and not the kind of metric. The names sort the same way except for the first, so
  // sorting would fail too.
  registry.AddGaugeFunc("a", "Computed.", "state", {"up", "down"}, [](std::span<double> values) {
    values[0] = 2;
    values[1] = 0.5;
  });
  registry.AddCollector([](TextWriter& out) {
    out.Family("c", "Collected.", "gauge");
    out.Sample("c", {}, int64_t{-1});
  });
  registry.AddHistogram("d_seconds", "Dees.", {2500us});
  registry.Start(1);
  EXPECT_EQ(registry.Render(),
            "# HELP b_total Bees.\n# TYPE b_total counter\nb_total 0\n"
            "# HELP a Computed.\n# TYPE a gauge\na{state=\"up\"} 2\na{state=\"down\"} 0.5\n"
            "# HELP c Collected.\n# TYPE c gauge\nc -1\n"
            "# HELP d_seconds Dees.\n# TYPE d_seconds histogram\n"
            "d_seconds_bucket{le=\"0.0025\"} 0\nd_seconds_bucket{le=\"+Inf\"} 0\n"
            "d_seconds_sum 0\nd_seconds_count 0\n");
}

TEST(MetricsRegistryTest, MarksKeepTheLatestOverShards) {
  Registry registry;
  MarkRef mark = registry.AddMark();
  registry.Start(2);
  EXPECT_EQ(registry.Latest(mark), 0u);
  registry.shard(1).Mark(mark, 40);
  // Written after the 40 but smaller: Latest takes the largest value over the shards, not the last
  // one stored.
  registry.shard(0).Mark(mark, 30);
  EXPECT_EQ(registry.Latest(mark), 40u);
  EXPECT_EQ(registry.Render(), "");  // not exposed
}

// Threads record on shards of their own, and two more share one, while a scraper renders: no
// increment is lost, and no scrape sees a counter go down or a histogram's count differ from its
// +Inf bucket.
TEST(MetricsRegistryTest, ConcurrentRecordingAndScrapingLoseNothing) {
  constexpr unsigned kOwnThreads = 4;
  constexpr uint64_t kRounds = 100000;
  Registry registry;
  CounterRef calls = registry.AddCounter("calls_total", "Calls.", "kind", {"even", "odd"});
  GaugeRef busy = registry.AddGauge("busy", "Busy.");
  HistogramRef took = registry.AddHistogram("took_seconds", "Took.", {1us, 1ms});
  // Four shards with one writer each and a fifth with two, five shards for six threads.
  registry.Start(kOwnThreads + 1);

  std::atomic<bool> done{false};
  std::thread scraper([&] {
    double last = 0;
    while (!done.load()) {
      const std::string text = registry.Render();
      const double even = SampleValue(text, "calls_total{kind=\"even\"}");
      // Even calls are only ever added, so a later scrape may not show fewer.
      EXPECT_GE(even, last);
      last = even;
      EXPECT_EQ(SampleValue(text, "took_seconds_count"),
                SampleValue(text, "took_seconds_bucket{le=\"+Inf\"}"));
    }
  });
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kOwnThreads + 2; ++t) {
    // The last two threads share the last shard.
    Shard shard = registry.shard(std::min(t, kOwnThreads));
    // Captured by value: `shard` ends with this pass of the loop while the thread runs on.
    threads.emplace_back([shard, calls, busy, took] {
      for (uint64_t i = 0; i < kRounds; ++i) {
        shard.Move(busy, 0, 1);
        shard.Add(calls, i % 2);
        // Cycles through 0, 1000 and 2000 ns; 1000 ns is exactly the first bound and still belongs
        // to it.
        shard.Observe(took, static_cast<int64_t>(i % 3) * 1000);
        shard.Move(busy, 0, -1);
      }
    });
  }
  // Recorders are joined before `done` is set, so the scraper keeps rendering while they write.
  // The joins also make their relaxed additions visible to the sums below.
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();

  constexpr uint64_t kThreads = kOwnThreads + 2;
  // kRounds is even, so each thread adds 50000 per kind, 300000 over six threads.
  EXPECT_EQ(registry.Sum(calls, 0), kThreads * kRounds / 2);
  EXPECT_EQ(registry.Sum(calls, 1), kThreads * kRounds / 2);
  EXPECT_EQ(registry.Sum(busy), 0);
  const std::string text = registry.Render();
  // 6 * 100000 = 600000 observations. Per thread, remainder 0 occurs 33334 times and remainder 1
  // occurs 33333 times, so the first bucket holds 6 * 66667 = 400002.
  EXPECT_EQ(SampleValue(text, "took_seconds_count"), kThreads * kRounds);
  // i % 3 == 0 and 1 land at or below 1 µs; 2 µs lands in the 1 ms bucket.
  EXPECT_EQ(SampleValue(text, "took_seconds_bucket{le=\"0.000001\"}"),
            kThreads * ((kRounds + 2) / 3 + (kRounds + 1) / 3));
}

}  // namespace
}  // namespace morvalen::admin
