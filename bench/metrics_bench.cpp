// The cost of recording on the request path: one counter increment and one histogram observation
// on the calling thread's shard, alone and with every thread recording at once, and a scrape.
#include <benchmark/benchmark.h>

#include <chrono>

#include "admin/metrics.h"
#include "admin/registry.h"

namespace morvalen::admin {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kShards = 64;  // enough for the threaded runs below

// Made once and shared by the benchmark threads, each on a shard of its own.
struct Recorded {
  Registry registry;
  CounterRef calls;
  HistogramRef took;

  Recorded() {
    calls = registry.AddCounter("calls_total", "Calls.", "kind", {"a", "b", "c", "d"});
    std::vector<std::chrono::nanoseconds> bounds;
    for (double s : kDurationBuckets) {
      bounds.push_back(
          std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
    }
    took = registry.AddHistogram("took_seconds", "Took.", bounds);
    registry.Start(kShards);
  }
};

Recorded& recorded() {
  static Recorded* r = new Recorded;
  return *r;
}

void BM_CounterAdd(benchmark::State& state) {
  Shard shard = recorded().registry.shard(static_cast<unsigned>(state.thread_index()));
  const CounterRef calls = recorded().calls;
  for (auto _ : state) {
    shard.Add(calls, 1);
  }
}
BENCHMARK(BM_CounterAdd)->ThreadRange(1, 8);

void BM_HistogramObserve(benchmark::State& state) {
  Shard shard = recorded().registry.shard(static_cast<unsigned>(state.thread_index()));
  const HistogramRef took = recorded().took;
  // A latency of a few hundred microseconds, as a request through the gateway takes.
  int64_t nanos = 350'000;
  for (auto _ : state) {
    shard.Observe(took, nanos);
    benchmark::DoNotOptimize(nanos);
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 8);

// All that one request records: its outcome and duration, and its backend call.
void BM_RequestRecorded(benchmark::State& state) {
  static Metrics* metrics = new Metrics(kShards);
  MetricsShard shard = metrics->shard(static_cast<unsigned>(state.thread_index()));
  const auto t0 = Metrics::Clock::now();
  for (auto _ : state) {
    shard.BackendCallFinished(0, t0, t0 + 300us);
    shard.RequestFinished(RequestOutcome::kResult, t0, t0 + 400us);
  }
}
BENCHMARK(BM_RequestRecorded)->ThreadRange(1, 8);

// One scrape of the gateway's metrics with 16 shards (process figures included).
void BM_Render(benchmark::State& state) {
  Metrics metrics(16);
  for (auto _ : state) {
    std::string text = metrics.Render();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvalen::admin
