#include "utils/counters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using counters::histogram;
using counters::labelled_counter;
using std::chrono::microseconds;
using std::chrono::milliseconds;

std::map<std::vector<std::string>, uint64_t> as_map(const labelled_counter& c) {
  std::map<std::vector<std::string>, uint64_t> out;
  for (const auto& [labels, count] : c.values()) out[labels] += count;
  return out;
}

// Several writers on the same and on new label sets at once lose no count and never mix two
// sets up, even while the table is being claimed.
TEST(Counters, ConcurrentWritersLoseNothing) {
  constexpr int thread_count = 6;
  constexpr int rounds = 20000;
  counters::counter plain;
  counters::gauge level;
  labelled_counter by_amf({"amf", "code"});
  histogram durations({0.001, 0.01});

  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "10.0.0." + std::to_string(t);
      for (int i = 0; i < rounds; ++i) {
        plain.add();
        level.add();
        if (i % 2 == 0) level.sub();
        by_amf.add({"127.0.0.1", "200"});
        by_amf.add({own, i % 3 == 0 ? "0" : "503"});
        durations.observe(microseconds(i % 20 * 1000));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(plain.value(), uint64_t{thread_count} * rounds);
  EXPECT_EQ(level.value(), int64_t{thread_count} * rounds / 2);
  auto counts = as_map(by_amf);
  EXPECT_EQ(counts.size(), 1u + 2u * thread_count);
  EXPECT_EQ((counts[{"127.0.0.1", "200"}]), uint64_t{thread_count} * rounds);
  for (int t = 0; t < thread_count; ++t) {
    const std::string own = "10.0.0." + std::to_string(t);
    EXPECT_EQ((counts[{own, "0"}]), uint64_t{(rounds + 2) / 3});
    EXPECT_EQ((counts[{own, "503"}]), uint64_t{rounds - (rounds + 2) / 3});
  }
  histogram::snapshot snap = durations.read();
  EXPECT_EQ(snap.count, uint64_t{thread_count} * rounds);
  EXPECT_EQ(snap.cumulative.back(), snap.count);
}

// Past its table, or with values too long to keep, a labelled counter still counts everything,
// under "other"; label sets already kept go on being counted apart.
TEST(Counters, LabelSetsBeyondTheTableAreCountedAsOther) {
  labelled_counter by_reason({"reason"});
  const std::size_t distinct = labelled_counter::slot_count + 20;
  for (std::size_t i = 0; i < distinct; ++i) by_reason.add({"reason-" + std::to_string(i)}, 2);
  by_reason.add({std::string(labelled_counter::key_capacity + 1, 'x')});
  by_reason.add({"reason-0"});

  auto counts = as_map(by_reason);
  uint64_t total = 0;
  for (const auto& [labels, count] : counts) total += count;
  EXPECT_EQ(total, 2 * distinct + 2);
  EXPECT_EQ(counts.size(), labelled_counter::slot_count + 1);
  EXPECT_EQ((counts[{"other"}]), 2u * 20 + 1);
  EXPECT_EQ((counts[{"reason-0"}]), 3u);
}

// A wrong number of values is a caller's fault; it must not be mixed into a real label set.
TEST(Counters, WrongNumberOfValuesIsOther) {
  labelled_counter by_amf({"amf", "code"});
  by_amf.add({"127.0.0.1"});
  by_amf.add({"127.0.0.1", "200", "extra"});
  auto counts = as_map(by_amf);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ((counts[{"other", "other"}]), 2u);
}

// A bucket holds the durations up to and including its bound (Prometheus' "le").
TEST(Counters, HistogramBucketsAreInclusiveAndCumulative) {
  histogram h({0.001, 0.01, 0.1});
  struct {
    std::chrono::nanoseconds duration;
    std::size_t first_bucket;  // index of the first cumulative bucket that holds it
  } const cases[] = {
      {std::chrono::nanoseconds(0), 0},      {microseconds(1000), 0}, {microseconds(1001), 1},
      {milliseconds(10), 1},                 {milliseconds(50), 2},   {milliseconds(100), 2},
      {milliseconds(101), 3},                {std::chrono::seconds(30), 3},
      {std::chrono::nanoseconds(-5), 0},  // a clock step backwards counts as no time
  };
  for (const auto& c : cases) h.observe(c.duration);

  histogram::snapshot snap = h.read();
  ASSERT_EQ(snap.cumulative.size(), 4u);
  std::vector<uint64_t> expected(4, 0);
  for (const auto& c : cases) {
    for (std::size_t b = c.first_bucket; b < 4; ++b) ++expected[b];
  }
  EXPECT_EQ(snap.cumulative, expected);
  EXPECT_EQ(snap.count, std::size(cases));
  EXPECT_NEAR(snap.sum_seconds, 0.001 + 0.001001 + 0.01 + 0.05 + 0.1 + 0.101 + 30, 1e-9);
}

TEST(Counters, HistogramRefusesUnusableBounds) {
  EXPECT_THROW(histogram({0.1, 0.01}), std::invalid_argument);
  EXPECT_THROW(histogram(std::vector<double>(histogram::max_buckets + 1, 1.0)), std::invalid_argument);
}

}  // namespace
