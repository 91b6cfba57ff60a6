/*
 * Drives the log limiter with made-up time points instead of the real clock, so that the edges of
 * a period are exact and no test sleeps. One test covers the period of each source and its count
 * of unlogged refusals, the other the cap on remembered sources.
 */
#include "utils/refusal_log.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

TEST(RefusalLog, OneLinePerSourcePerPeriodWithTheRefusalsBetween) {
  refusal_log lines(8, seconds(60));
  const auto start = refusal_log::clock::time_point() + seconds(1000);
  // Starts at 99 so that the 0 expected below must have been written by the call.
  uint64_t unlogged = 99;
  EXPECT_TRUE(lines.should_log("10.0.0.1", start, &unlogged));
  EXPECT_EQ(unlogged, 0u);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(lines.should_log("10.0.0.1", start + seconds(i), &unlogged));
  EXPECT_TRUE(lines.should_log("10.0.0.2", start + seconds(2), &unlogged));  // another source is its own
  EXPECT_FALSE(lines.should_log("10.0.0.1", start + seconds(59), &unlogged));
  EXPECT_TRUE(lines.should_log("10.0.0.1", start + seconds(60), &unlogged));
  // Seconds 1 to 5 and 59 make six; the period runs from the logged line, so second 60 is already
  // past it.
  EXPECT_EQ(unlogged, 6u);
  EXPECT_FALSE(lines.should_log("10.0.0.1", start + seconds(61), &unlogged));
}

TEST(RefusalLog, KeepsAtMostItsCapForgettingTheSourceRefusedLongestAgo) {
  refusal_log lines(3, seconds(60));
  const auto now = refusal_log::clock::time_point() + seconds(1000);
  for (const char* source : {"a", "b", "c"}) EXPECT_TRUE(lines.should_log(source, now, nullptr));
  EXPECT_FALSE(lines.should_log("a", now, nullptr));  // "a" is now the most recent, "b" the oldest
  EXPECT_TRUE(lines.should_log("d", now, nullptr));   // forgets "b"
  EXPECT_EQ(lines.sources(), 3u);
  EXPECT_FALSE(lines.should_log("a", now, nullptr));
  EXPECT_FALSE(lines.should_log("c", now, nullptr));
  EXPECT_TRUE(lines.should_log("b", now, nullptr));  // forgotten, so logged again
  EXPECT_EQ(lines.sources(), 3u);
}

}  // namespace
