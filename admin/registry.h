// The metrics registry: counters, up-down gauges and histograms whose cells are kept once per
// shard and summed when scraped. Each I/O thread is handed a shard of its own at start, so the
// request path writes only cache lines that no other thread writes, with no lookup: a metric is a
// fixed offset into the shard.
//
//   Registry registry;
//   CounterRef jobs = registry.AddCounter("jobs_total", "Jobs done.", "kind", {"batch", "live"});
//   HistogramRef took = registry.AddHistogram("job_seconds", "Job time.", {1ms, 10ms, 100ms});
//   registry.Start(io_threads);            // after the last Add
//   Shard shard = registry.shard(i);       // I/O thread i keeps this
//   shard.Add(jobs, 1);                    // label "live"
//   shard.Observe(took, 3ms);
//   std::string text = registry.Render();  // the exposition text, summed over the shards
//
// Written by hand: the usual client libraries write one shared cell per series, which every I/O
// thread would then write on every request.
//
// Thread-safety: Add* and Start belong to start-up. After Start a Shard may be written from any
// thread (relaxed atomic additions); keeping one shard per thread keeps its lines in that
// thread's cache. Render, Sum and Latest may run on any thread at any time, and read each cell
// once, so a scrape sees every increment made before it began.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "admin/exposition.h"

namespace morvalen::admin {

// Lines of two cache lines: the adjacent-line prefetcher of x86 treats a 128-byte pair as one.
inline constexpr size_t kCellsPerLine = 16;
struct alignas(128) CellLine {
  std::atomic<uint64_t> cells[kCellsPerLine];
};

// Where a metric's cells begin in every shard.
struct CounterRef {
  uint32_t first = 0;
};
struct GaugeRef {
  uint32_t first = 0;
};
struct MarkRef {
  uint32_t cell = 0;
};
struct HistogramRef {
  uint32_t first = 0;              // one cell per bucket, +Inf last, then the sum in nanoseconds
  uint32_t bounds = 0;             // finite bucket bounds
  const int64_t* upper = nullptr;  // the bounds in nanoseconds, ascending
};

// One thread's cells. A small value: copy it into the thread's own state.
class Shard {
 public:
  Shard() = default;

  // Adds `n` to the counter's series `label` (the index of its label value; 0 without labels).
  void Add(CounterRef counter, size_t label = 0, uint64_t n = 1) const {
    cell(counter.first + label).fetch_add(n, std::memory_order_relaxed);
  }
  // Moves the gauge's series `label` by `delta`; the scraped value is the sum over the shards.
  void Move(GaugeRef gauge, size_t label, int64_t delta) const {
    cell(gauge.first + label).fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
  }
  // Counts `nanos` in its bucket (the first bound not below it) and in the sum; below 0 counts
  // as 0.
  void Observe(HistogramRef histogram, int64_t nanos) const {
    if (nanos < 0) nanos = 0;
    uint32_t bucket = 0;
    while (bucket < histogram.bounds && nanos > histogram.upper[bucket]) ++bucket;
    cell(histogram.first + bucket).fetch_add(1, std::memory_order_relaxed);
    cell(histogram.first + histogram.bounds + 1)
        .fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
  }
  void Observe(HistogramRef histogram, std::chrono::nanoseconds took) const {
    Observe(histogram, static_cast<int64_t>(took.count()));
  }
  // Keeps `value` as this shard's latest of the mark (an unexposed cell, read by Latest).
  void Mark(MarkRef mark, uint64_t value) const {
    cell(mark.cell).store(value, std::memory_order_relaxed);
  }

  bool valid() const { return lines_ != nullptr; }

 private:
  friend class Registry;
  explicit Shard(CellLine* lines) : lines_(lines) {}
  std::atomic<uint64_t>& cell(uint32_t index) const {
    return lines_[index / kCellsPerLine].cells[index % kCellsPerLine];
  }
  CellLine* lines_ = nullptr;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A counter with one series per label value, or a single series when `label_name` is empty.
  CounterRef AddCounter(std::string name, std::string help, std::string label_name = {},
                        std::vector<std::string> label_values = {});
  // An up-down gauge moved by the shards, with series as for counters.
  GaugeRef AddGauge(std::string name, std::string help, std::string label_name = {},
                    std::vector<std::string> label_values = {});
  // A histogram with the given finite bucket bounds (ascending); +Inf is added.
  HistogramRef AddHistogram(std::string name, std::string help,
                            std::vector<std::chrono::nanoseconds> bounds);
  // A gauge computed when scraped: `read` fills one value per label value (one without labels).
  // It runs on the scraping thread.
  void AddGaugeFunc(std::string name, std::string help, std::string label_name,
                    std::vector<std::string> label_values,
                    std::function<void(std::span<double> values)> read);
  // Families written by the caller when scraped, e.g. the process figures.
  void AddCollector(std::function<void(TextWriter& out)> collect);
  // A cell per shard that is not exposed; Latest gives the largest value the shards keep.
  MarkRef AddMark();

  // Lays out `shards` shards; no Add after this.
  void Start(unsigned shards);
  unsigned shards() const { return shard_count_; }
  Shard shard(unsigned index) const;

  // Sums over the shards.
  uint64_t Sum(CounterRef counter, size_t label = 0) const;
  int64_t Sum(GaugeRef gauge, size_t label = 0) const;
  uint64_t Latest(MarkRef mark) const;

  // The exposition text of every family, in the order they were added.
  std::string Render() const;

 private:
  struct Series {
    std::string name, help, label_name;
    std::vector<std::string> label_values;
  };
  uint32_t reserve(uint32_t cells);
  uint64_t sumCell(uint32_t cell) const;
  void renderSums(TextWriter& out, const Series& series, uint32_t first, bool is_gauge) const;
  void renderHistogram(TextWriter& out, const Series& series, HistogramRef histogram,
                       const std::vector<std::string>& le) const;

  uint32_t cells_ = 0;
  std::vector<std::function<void(TextWriter&)>> renderers_;
  std::vector<std::unique_ptr<std::vector<int64_t>>> bounds_;  // stable for HistogramRef::upper
  unsigned shard_count_ = 0;
  size_t lines_per_shard_ = 0;
  std::unique_ptr<CellLine[]> lines_;
};

}  // namespace morvalen::admin
