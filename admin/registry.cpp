/*
 * Stores metric values in per-shard arrays of atomic cells and renders them as text. The Add
 * methods reserve cell numbers, append a renderer, or both; Start then allocates the same layout
 * once per shard, after which the layout is fixed. A ref holds a cell number that means the same
 * in all shards, and readers combine that cell across them by sum or maximum. Render runs the
 * renderers in the order they were added.
 */
#include "admin/registry.h"

#include <cassert>
#include <utility>

namespace morvalen::admin {

// Returns the first of a run of consecutive cells: after reservations of 1, 1 and 4, the next one
// starts at 6.
uint32_t Registry::reserve(uint32_t cells) {
  assert(lines_ == nullptr && "metrics are added before Start");
  uint32_t first = cells_;
  cells_ += cells;
  return first;
}

CounterRef Registry::AddCounter(std::string name, std::string help, std::string label_name,
                                std::vector<std::string> label_values) {
  Series series{std::move(name), std::move(help), std::move(label_name), std::move(label_values)};
  // Without a label name there is one unlabelled series, and label_values is ignored.
  const size_t count = series.label_name.empty() ? 1 : series.label_values.size();
  CounterRef ref{reserve(static_cast<uint32_t>(count))};
  // Captures this, so the registry must stay at its address as long as the renderer can run.
  renderers_.push_back([this, series = std::move(series), ref](TextWriter& out) {
    out.Family(series.name, series.help, "counter");
    renderSums(out, series, ref.first, false);
  });
  return ref;
}

GaugeRef Registry::AddGauge(std::string name, std::string help, std::string label_name,
                            std::vector<std::string> label_values) {
  Series series{std::move(name), std::move(help), std::move(label_name), std::move(label_values)};
  const size_t count = series.label_name.empty() ? 1 : series.label_values.size();
  GaugeRef ref{reserve(static_cast<uint32_t>(count))};
  renderers_.push_back([this, series = std::move(series), ref](TextWriter& out) {
    out.Family(series.name, series.help, "gauge");
    renderSums(out, series, ref.first, true);
  });
  return ref;
}

HistogramRef Registry::AddHistogram(std::string name, std::string help,
                                    std::vector<std::chrono::nanoseconds> bounds) {
  // The vector has its own heap allocation, so the data pointer put in ref below survives growth
  // of bounds_. That pointer is taken after the last push_back, which could have moved the
  // elements.
  auto& upper = bounds_.emplace_back(std::make_unique<std::vector<int64_t>>());
  std::vector<std::string> le;
  for (auto bound : bounds) {
    assert((upper->empty() || bound.count() > upper->back()) && "bounds ascend");
    upper->push_back(bound.count());
    le.push_back(FormatValue(std::chrono::duration<double>(bound).count()));
  }
  le.push_back("+Inf");
  const auto finite = static_cast<uint32_t>(upper->size());
  // One cell per finite bound, one for +Inf and one for the sum in nanoseconds: 16 bounds take 18
  // cells.
  HistogramRef ref{reserve(finite + 2), finite, upper->data()};
  Series series{std::move(name), std::move(help), {}, {}};
  renderers_.push_back(
      [this, series = std::move(series), ref, le = std::move(le)](TextWriter& out) {
        out.Family(series.name, series.help, "histogram");
        renderHistogram(out, series, ref, le);
      });
  return ref;
}

void Registry::AddGaugeFunc(std::string name, std::string help, std::string label_name,
                            std::vector<std::string> label_values,
                            std::function<void(std::span<double>)> read) {
  Series series{std::move(name), std::move(help), std::move(label_name), std::move(label_values)};
  renderers_.push_back([series = std::move(series), read = std::move(read)](TextWriter& out) {
    // The values start at zero, so entries that read leaves alone are printed as 0.
    std::vector<double> values(series.label_name.empty() ? 1 : series.label_values.size());
    read(values);
    out.Family(series.name, series.help, "gauge");
    if (series.label_name.empty()) {
      out.Sample(series.name, {}, values[0]);
      return;
    }
    for (size_t i = 0; i < values.size(); ++i) {
      out.Sample(series.name, {{series.label_name, series.label_values[i]}}, values[i]);
    }
  });
}

void Registry::AddCollector(std::function<void(TextWriter&)> collect) {
  renderers_.push_back(std::move(collect));
}

MarkRef Registry::AddMark() { return MarkRef{reserve(1)}; }

void Registry::Start(unsigned shards) {
  assert(lines_ == nullptr && "Start is called once");
  shard_count_ = shards;
  // Rounds up to whole lines, so that two shards never share one: with 8 cells to a line, 50 cells
  // would take 7 lines.
  lines_per_shard_ = (cells_ + kCellsPerLine - 1) / kCellsPerLine;
  // Value-initialised: every cell starts at zero.
  lines_ = std::make_unique<CellLine[]>(lines_per_shard_ * shards);
}

Shard Registry::shard(unsigned index) const {
  assert(index < shard_count_);
  return Shard(lines_.get() + index * lines_per_shard_);
}

uint64_t Registry::sumCell(uint32_t cell) const {
  uint64_t total = 0;
  for (unsigned s = 0; s < shard_count_; ++s) {
    const CellLine& line = lines_[s * lines_per_shard_ + cell / kCellsPerLine];
    total += line.cells[cell % kCellsPerLine].load(std::memory_order_relaxed);
  }
  return total;
}

uint64_t Registry::Sum(CounterRef counter, size_t label) const {
  return sumCell(counter.first + static_cast<uint32_t>(label));
}

int64_t Registry::Sum(GaugeRef gauge, size_t label) const {
  // Shards move a gauge in both directions; the sum wraps back into range.
  return static_cast<int64_t>(sumCell(gauge.first + static_cast<uint32_t>(label)));
}

// Takes the maximum, since marks are values to compare, not amounts to add; 0 means that no shard
// has set one.
uint64_t Registry::Latest(MarkRef mark) const {
  uint64_t latest = 0;
  for (unsigned s = 0; s < shard_count_; ++s) {
    const CellLine& line = lines_[s * lines_per_shard_ + mark.cell / kCellsPerLine];
    latest =
        std::max(latest, line.cells[mark.cell % kCellsPerLine].load(std::memory_order_relaxed));
  }
  return latest;
}

void Registry::renderSums(TextWriter& out, const Series& series, uint32_t first,
                          bool is_gauge) const {
  auto sample = [&](std::initializer_list<Label> labels, uint32_t cell) {
    const uint64_t sum = sumCell(cell);
    // Printed signed, so that a sum of -1 does not come out as 2^64 - 1.
    if (is_gauge) {
      out.Sample(series.name, labels, static_cast<int64_t>(sum));
    } else {
      out.Sample(series.name, labels, sum);
    }
  };
  if (series.label_name.empty()) {
    sample({}, first);
    return;
  }
  for (size_t i = 0; i < series.label_values.size(); ++i) {
    sample({{series.label_name, series.label_values[i]}}, first + static_cast<uint32_t>(i));
  }
}

void Registry::renderHistogram(TextWriter& out, const Series& series, HistogramRef histogram,
                               const std::vector<std::string>& le) const {
  // The count is the +Inf bucket, so that _count and the buckets always agree even while the
  // shards are written.
  const std::string bucket_name = series.name + "_bucket";
  uint64_t cumulative = 0;
  // The cells hold counts per bucket, while the format wants running totals: 3, 2 and 1 are
  // written as 3, 5 and 6. The <= takes in the +Inf cell after the finite ones.
  for (uint32_t b = 0; b <= histogram.bounds; ++b) {
    cumulative += sumCell(histogram.first + b);
    out.Sample(bucket_name, {{"le", le[b]}}, cumulative);
  }
  const uint64_t nanos = sumCell(histogram.first + histogram.bounds + 1);
  // 1500000000 ns is written as 1.5. The cell is read after the buckets, so the sum can include an
  // observation that the count does not.
  out.Sample(series.name + "_sum", {}, static_cast<double>(nanos) / 1e9);
  out.Sample(series.name + "_count", {}, cumulative);
}

std::string Registry::Render() const {
  TextWriter out;
  for (const auto& render : renderers_) render(out);
  return out.Take();
}

}  // namespace morvalen::admin
