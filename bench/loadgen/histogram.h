// A latency histogram with logarithmic buckets: 64 buckets per power of two, so a recorded value
// is known to within 1/64 (1.6 %) of itself over the whole 64-bit range, in a fixed 30 KiB.
//
// Thread-safety: none; each load thread keeps its own and they are merged at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvalen::loadgen {

class Histogram {
 public:
  void Record(uint64_t value);
  void Merge(const Histogram& other);

  uint64_t Count() const { return count_; }
  uint64_t Max() const { return max_; }
  uint64_t Min() const { return count_ == 0 ? 0 : min_; }
  double Mean() const { return count_ == 0 ? 0.0 : static_cast<double>(sum_) / count_; }
  // The smallest bucket edge at or below which a fraction q (0..1] of the values lie, never
  // above the largest recorded value; 0 when empty.
  uint64_t Percentile(double q) const;
  // Calls f(upper edge, count) for every bucket that holds values, from the lowest; what another
  // process needs to merge this histogram with its own.
  template <class F>
  void ForEachBucket(F f) const {
    for (size_t i = 0; i < kBuckets; ++i) {
      if (buckets_[i] > 0) f(UpperEdge(i), buckets_[i]);
    }
  }

  // Exposed for tests: the bucket of a value and the largest value that bucket holds.
  static size_t BucketOf(uint64_t value);
  static uint64_t UpperEdge(size_t bucket);

 private:
  static constexpr int kSubBits = 6;  // 64 buckets per power of two
  static constexpr size_t kLinear = size_t{2} << kSubBits;
  static constexpr size_t kBuckets = kLinear + (63 - kSubBits) * (size_t{1} << kSubBits);

  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
};

}  // namespace morvalen::loadgen
