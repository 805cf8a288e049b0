/*
 * Sorts values into buckets that are exact below 128 and number 64 per power of two above, and
 * answers percentiles by walking the counts upwards. BucketOf and UpperEdge describe one layout
 * from two sides, so a change to one needs the other.
 */
#include "bench/loadgen/histogram.h"

#include <algorithm>
#include <cmath>

namespace morvalen::loadgen {

// 1000 has exponent 9, so shift 3 and mantissa 125, which gives bucket 128 + 2 * 64 + 61 = 317;
// UpperEdge(317) returns 126 * 8 - 1 = 1007.
size_t Histogram::BucketOf(uint64_t value) {
  if (value < kLinear) return static_cast<size_t>(value);
  const int exponent = 63 - __builtin_clzll(value);  // at least kSubBits + 1
  const int shift = exponent - kSubBits;
  const uint64_t mantissa = value >> shift;  // in [64, 128)
  return kLinear + static_cast<size_t>(exponent - kSubBits - 1) * (size_t{1} << kSubBits) +
         static_cast<size_t>(mantissa - (uint64_t{1} << kSubBits));
}

uint64_t Histogram::UpperEdge(size_t bucket) {
  if (bucket < kLinear) return bucket;
  const size_t rest = bucket - kLinear;
  const int shift = static_cast<int>(rest >> kSubBits) + 1;
  const uint64_t mantissa = (uint64_t{1} << kSubBits) + (rest & ((size_t{1} << kSubBits) - 1));
  const uint64_t next = (mantissa + 1) << shift;
  return next == 0 ? UINT64_MAX : next - 1;  // the top bucket's edge wraps to zero
}

void Histogram::Record(uint64_t value) {
  ++buckets_[BucketOf(value)];
  ++count_;
  sum_ += value;
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
}

void Histogram::Merge(const Histogram& other) {
  for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
}

uint64_t Histogram::Percentile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // At least 1, or q = 0 would stop at bucket 0 even when it is empty.
  const uint64_t rank =
      std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    if (seen >= rank) return std::min(UpperEdge(i), max_);
  }
  return max_;
}

}  // namespace morvalen::loadgen
