#include "relay/first_answer_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using amf_application::first_answer_filter;

constexpr uint8_t ng_setup = 21;
constexpr uint8_t ran_configuration_update = 35;

// The answers that come back, in order, and whether each reaches the gNB.
TEST(FirstAnswerFilter, OnlyTheFirstAnswerOfARoundReachesTheGnb) {
  first_answer_filter filter;
  EXPECT_TRUE(filter.deliver(1, ng_setup)) << "an answer to a request that was not fanned out";

  filter.expect_round(1, ng_setup, 3);
  filter.expect_round(2, ng_setup, 2);
  filter.expect_round(1, ran_configuration_update, 2);
  std::vector<bool> seen;
  for (uint32_t assoc : {1, 2, 1, 1, 2}) seen.push_back(filter.deliver(assoc, ng_setup));
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_TRUE(filter.deliver(1, ran_configuration_update));
  EXPECT_FALSE(filter.deliver(1, ran_configuration_update));
  EXPECT_TRUE(filter.deliver(1, ng_setup)) << "the round is over: nothing more is expected";

  // One copy was never sent: the round ends with the answers that can come.
  filter.expect_round(3, ng_setup, 3);
  filter.no_answer_coming(3, ng_setup);
  EXPECT_TRUE(filter.deliver(3, ng_setup));
  EXPECT_FALSE(filter.deliver(3, ng_setup));
  EXPECT_TRUE(filter.deliver(3, ng_setup));
}

TEST(FirstAnswerFilter, ReplayAnswersAreDroppedAndANewRoundStartsAfresh) {
  first_answer_filter filter;
  filter.expect_replay_answer(1, ng_setup);
  filter.expect_replay_answer(1, ng_setup);
  EXPECT_FALSE(filter.deliver(1, ng_setup));
  EXPECT_FALSE(filter.deliver(1, ng_setup));
  EXPECT_TRUE(filter.deliver(1, ng_setup));

  // A gNB that sends its request again, though an answer of the last round is still out,
  // gets one answer of the new round.
  filter.expect_round(1, ng_setup, 2);
  EXPECT_TRUE(filter.deliver(1, ng_setup));
  filter.expect_round(1, ng_setup, 2);
  EXPECT_TRUE(filter.deliver(1, ng_setup));
  EXPECT_FALSE(filter.deliver(1, ng_setup));
  EXPECT_FALSE(filter.deliver(1, ng_setup));

  filter.expect_round(1, ng_setup, 2);
  filter.end_association(1);
  EXPECT_TRUE(filter.deliver(1, ng_setup));
}

}  // namespace
