#include "ue_answer_times.h"

#include <gtest/gtest.h>

namespace {

constexpr long long ms = 1000000;

// A UE is answered once, by its own association and RAN-UE-NGAP-ID; one never answered is not
// within any bound.
TEST(UeAnswerTimes, CountsTheFirstAnswerOfEachUeSent) {
  ue_answer_times times;
  times.sent(0, 1, 0);
  times.sent(0, 2, 10 * ms);
  times.sent(1, 1, 20 * ms);  // the same RAN-UE-NGAP-ID on another association: another UE
  times.sent(1, 2, 30 * ms);  // never answered

  EXPECT_TRUE(times.answered(0, 1, 500 * ms));
  EXPECT_FALSE(times.answered(0, 1, 600 * ms));  // a second answer
  EXPECT_TRUE(times.answered(0, 2, 1510 * ms));
  EXPECT_TRUE(times.answered(1, 1, 1020 * ms));
  EXPECT_FALSE(times.answered(2, 1, 40 * ms));  // no such UE
  EXPECT_EQ(times.ues(), 4u);
  EXPECT_EQ(times.answered_count(), 3u);
  EXPECT_FALSE(times.all_answered());

  const struct {
    long long bound_ns;
    uint64_t within;
  } cases[] = {{499 * ms, 0}, {500 * ms, 1}, {1000 * ms, 2}, {1500 * ms, 3}, {100000 * ms, 3}};
  for (const auto& c : cases) EXPECT_EQ(times.within(c.bound_ns), c.within) << c.bound_ns;
  EXPECT_EQ(times.slowest_ns(), 1500 * ms);
}

}  // namespace
