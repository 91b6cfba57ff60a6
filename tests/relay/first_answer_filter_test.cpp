#include "relay/first_answer_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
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

// A setup's answers, in order ('s' success, 'f' failure, 'n' a copy that was never sent), and
// what the gNB gets: each answer's verdict, and the failures that fall due on their own.
TEST(FirstAnswerFilter, ASetupFailureWaitsForASuccessUntilEveryAmfFailedOrItsWaitPassed) {
  using amf_application::answer_verdict;
  using amf_application::held_answer;
  using clock = std::chrono::steady_clock;
  const auto d = answer_verdict::deliver, x = answer_verdict::drop, h = answer_verdict::hold;
  struct setup_case {
    const char* name;
    unsigned copies;
    std::string answers;
    std::vector<answer_verdict> verdicts;  // one per 's' or 'f'
    std::size_t due_after;                 // held failures due once the answers are in
  };
  const setup_case cases[] = {
      {"a success first", 3, "sff", {d, x, x}, 0},
      {"a failure, then the success", 3, "fsf", {h, d, x}, 0},
      {"every AMF failed: the last failure goes", 3, "fff", {h, x, d}, 0},
      {"a failure and a copy never sent", 2, "fn", {h}, 1},
      {"a failure while another answer may come", 2, "f", {h}, 0},
      {"one AMF only: its failure goes", 1, "f", {d}, 0},
  };
  for (const setup_case& c : cases) {
    SCOPED_TRACE(c.name);
    first_answer_filter filter;
    const clock::time_point deadline = clock::now() + std::chrono::hours(1);
    filter.expect_round(1, ng_setup, c.copies);
    std::vector<answer_verdict> verdicts;
    for (char answer : c.answers) {
      if (answer == 'n') {
        filter.no_answer_coming(1, ng_setup);
        continue;
      }
      verdicts.push_back(
          filter.deliver_preferring_success(answer == 'f', held_answer{1, ng_setup, 0, {uint8_t(answer)}}, deadline));
    }
    EXPECT_EQ(verdicts, c.verdicts);
    const std::vector<held_answer> due = filter.take_due(clock::now());
    EXPECT_EQ(due.size(), c.due_after);
    for (const held_answer& answer : due) EXPECT_EQ(answer.bytes, std::vector<uint8_t>{'f'});
  }

  // The wait passes: the held failure falls due once, and later answers are dropped.
  first_answer_filter filter;
  const clock::time_point start = clock::now();
  filter.expect_round(2, ran_configuration_update, 3);
  EXPECT_EQ(filter.deliver_preferring_success(true, held_answer{2, ran_configuration_update, 5, {1}}, start), h);
  ASSERT_TRUE(filter.next_deadline().has_value());
  const std::vector<held_answer> due = filter.take_due(start);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].stream, 5);
  EXPECT_TRUE(filter.take_due(start).empty());
  EXPECT_FALSE(filter.next_deadline().has_value());
  EXPECT_EQ(filter.deliver_preferring_success(false, held_answer{2, ran_configuration_update, 5, {2}}, start), x);

  // An association that ends takes its held failure with it.
  filter.expect_round(3, ng_setup, 2);
  EXPECT_EQ(filter.deliver_preferring_success(true, held_answer{3, ng_setup, 0, {3}}, start + std::chrono::hours(1)), h);
  filter.end_association(3);
  EXPECT_TRUE(filter.take_due(start + std::chrono::hours(2)).empty());
}

}  // namespace
