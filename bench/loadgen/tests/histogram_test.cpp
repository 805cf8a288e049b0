/*
 * Checks a histogram of unsigned 64-bit values whose buckets have a bounded relative width. The
 * first tests pin the mapping from value to bucket and back; the later ones record known values
 * and compare the summaries with figures worked out by another route. Recording, merging and
 * exporting must agree on the same counts and edges. Each test that needs histograms builds its
 * own, so no state passes between tests.
 */
#include "bench/loadgen/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace morvalen::loadgen {
namespace {

TEST(HistogramTest, EveryValueFallsIntoABucketWithinOneSixtyFourthAboveIt) {
  const std::vector<uint64_t> values = {0,
                                        1,
                                        63,
                                        127,
                                        128,
                                        129,
                                        1000,
                                        65535,
                                        65536,
                                        1234567,
                                        1ULL << 40,
                                        (1ULL << 40) + 12345,
                                        UINT64_MAX - 1,
                                        UINT64_MAX};
  for (uint64_t v : values) {
    const uint64_t edge = Histogram::UpperEdge(Histogram::BucketOf(v));
    EXPECT_GE(edge, v) << v;
    // The added 1 gives small values room for whole-number edges: for 1000 the limit is 16.625, so
    // the edge may be at most 1016. The subtraction is unsigned and means something only when the
    // edge is not below the value.
    EXPECT_LE(static_cast<double>(edge - v), static_cast<double>(v) / 64.0 + 1.0) << v;
  }
}

TEST(HistogramTest, BucketsAreOrderedAndContiguous) {
  // Consecutive buckets: the first value past one bucket's edge is in the next bucket.
  for (size_t b = 0; b + 1 < Histogram::BucketOf(UINT64_MAX); ++b) {
    const uint64_t edge = Histogram::UpperEdge(b);
    ASSERT_EQ(Histogram::BucketOf(edge), b) << b;
    // The loop stops before the last bucket, where adding 1 to the edge could wrap to 0.
    ASSERT_EQ(Histogram::BucketOf(edge + 1), b + 1) << b;
  }
}

TEST(HistogramTest, PercentilesOfAUniformSpread) {
  Histogram h;
  for (uint64_t v = 1; v <= 100000; ++v) h.Record(v * 1000);  // 1 us .. 100 ms in ns
  struct Case {
    double q;
    double expected;
  };
  const Case cases[] = {{0.5, 50e6}, {0.9, 90e6}, {0.99, 99e6}, {0.999, 99.9e6}, {1.0, 100e6}};
  for (const Case& c : cases) {
    const double got = static_cast<double>(h.Percentile(c.q));
    EXPECT_GE(got, c.expected) << c.q;
    // A percentile may be rounded up to its bucket's edge but never down: for 0.5 the accepted
    // range is 50,000,000 to 50,781,250.
    EXPECT_LE(got, c.expected * (1 + 1.0 / 64)) << c.q;
  }
  EXPECT_EQ(h.Count(), 100000u);
  EXPECT_EQ(h.Max(), 100000000u);
  EXPECT_EQ(h.Min(), 1000u);
  EXPECT_DOUBLE_EQ(h.Mean(), 50000.5 * 1000);
}

TEST(HistogramTest, PercentileNeverExceedsTheLargestValue) {
  Histogram h;
  h.Record(1000001);
  // With a single value recorded, the answer must be that value exactly, not the upper edge of its
  // bucket.
  EXPECT_EQ(h.Percentile(0.5), 1000001u);
  EXPECT_EQ(h.Percentile(1.0), 1000001u);
}

TEST(HistogramTest, MergeEqualsRecordingEverythingInOne) {
  Histogram a, b, all;
  for (uint64_t v = 0; v < 5000; ++v) {
    (v % 3 == 0 ? a : b).Record(v * 7919);
    all.Record(v * 7919);
  }
  // The largest value, 4999 * 7919, went into b, so a gets the right maximum only through the
  // merge; the smallest, 0, is already in a.
  a.Merge(b);
  EXPECT_EQ(a.Count(), all.Count());
  EXPECT_EQ(a.Max(), all.Max());
  EXPECT_EQ(a.Min(), all.Min());
  for (double q : {0.1, 0.5, 0.9, 0.99, 0.999}) EXPECT_EQ(a.Percentile(q), all.Percentile(q)) << q;
}

TEST(HistogramTest, BucketsRebuildTheSamePercentiles) {
  Histogram h;
  for (uint64_t v = 1; v <= 20000; ++v) h.Record(v * v);
  // What a reader of the exported buckets computes: the edge at which the rank is reached.
  std::vector<std::pair<uint64_t, uint64_t>> buckets;
  h.ForEachBucket([&](uint64_t edge, uint64_t count) { buckets.emplace_back(edge, count); });
  uint64_t total = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    total += buckets[i].second;
    if (i > 0) {
      EXPECT_LT(buckets[i - 1].first, buckets[i].first);
    }
  }
  EXPECT_EQ(total, h.Count());
  for (double q : {0.5, 0.99, 0.999}) {
    // The rank counts from 1 and rounds up: 0.5 of 20000 values is rank 10000.
    const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
    uint64_t seen = 0, edge = 0;
    for (const auto& [e, count] : buckets) {
      seen += count;
      edge = e;
      if (seen >= rank) break;
    }
    // The last bucket's edge can lie above every recorded value, hence the cap at the maximum.
    EXPECT_EQ(std::min(edge, h.Max()), h.Percentile(q)) << q;
  }
}

TEST(HistogramTest, EmptyReportsZeros) {
  Histogram h, other;
  // Merging an empty histogram must leave the minimum at 0 too.
  h.Merge(other);
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Percentile(0.99), 0u);
  EXPECT_EQ(h.Max(), 0u);
  EXPECT_EQ(h.Min(), 0u);
  EXPECT_EQ(h.Mean(), 0.0);
}

}  // namespace
}  // namespace morvalen::loadgen
