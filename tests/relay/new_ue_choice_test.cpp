/*
 * Asks a chooser for an AMF for each new UE and checks which addresses come back and how often.
 * The chooser keeps its place between calls, so the tests judge series of picks made on one
 * object. Without weights the list rotates in order; with weights each AMF gets its share, and a
 * predicate can rule an AMF out either way.
 */
#include "relay/new_ue_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using amf_application::new_ue_choice;
using amf_application::slot_weights;

const std::string slot0 = "127.0.0.2", slot1 = "127.0.0.3", slot2 = "127.0.0.4", slot3 = "127.0.0.5";
// None of the four slots, so no weight table built here names it.
const std::string other = "127.0.4.9";

auto avoid_none = [](const std::string&) { return false; };

slot_weights weights(int32_t w0, int32_t w1, int32_t w2, int32_t w3) {
  return slot_weights{{slot0, slot1, slot2, slot3}, {w0, w1, w2, w3}};
}

std::map<std::string, int> count_picks(new_ue_choice& choice, const std::vector<std::string>& list,
                                       const std::optional<slot_weights>& w, int picks) {
  // A pick that returns nothing is not counted, and an AMF that is never picked gets no key, so
  // comparing the whole map also proves that nobody else was chosen.
  std::map<std::string, int> counts;
  for (int i = 0; i < picks; ++i) {
    auto picked = choice.pick(list, avoid_none, w);
    if (picked) ++counts[*picked];
  }
  return counts;
}

TEST(NewUeChoice, RotationPassesOverAvoidedAmfs) {
  new_ue_choice choice;
  const std::vector<std::string> list = {slot0, slot1, other};
  std::vector<std::string> picked;
  for (int i = 0; i < 6; ++i) picked.push_back(*choice.pick(list, avoid_none, std::nullopt));
  EXPECT_EQ(picked, (std::vector<std::string>{slot0, slot1, other, slot0, slot1, other}));

  auto avoid_slot1 = [](const std::string& a) { return a == slot1; };
  std::map<std::string, int> counts;
  for (int i = 0; i < 10; ++i) ++counts[*choice.pick(list, avoid_slot1, std::nullopt)];
  EXPECT_EQ(counts.count(slot1), 0u);
  EXPECT_EQ(counts[slot0], 5);
  EXPECT_EQ(counts[other], 5);

  EXPECT_EQ(choice.pick(list, [](const std::string&) { return true; }, std::nullopt), std::nullopt);
  EXPECT_EQ(choice.pick({}, avoid_none, std::nullopt), std::nullopt);
}

// Each window of (total weight) picks gives each AMF exactly its weight.
TEST(NewUeChoice, WeightedPicksFollowTheWeightsExactly) {
  struct weighted_case {
    const char* name;
    std::vector<std::string> list;
    slot_weights weights;
    std::map<std::string, int> per_window;
  };
  const std::vector<weighted_case> cases = {
      {"the round 4, 8, 16, 20", {slot0, slot1, slot2, slot3}, weights(4, 8, 16, 20),
       {{slot0, 4}, {slot1, 8}, {slot2, 16}, {slot3, 20}}},
      {"26, 13, 6, 3 with an address that is no slot", {slot0, slot1, slot2, slot3, other}, weights(26, 13, 6, 3),
       {{slot0, 26}, {slot1, 13}, {slot2, 6}, {slot3, 3}, {other, 1}}},
      {"slots off the list take nothing", {slot2, other}, weights(4, 8, 16, 20), {{slot2, 16}, {other, 1}}},
      {"a weight of 0 takes no new UE", {slot0, slot1, slot2}, weights(0, 3, -2, 9), {{slot1, 3}}},
      {"a list without slot addresses rotates", {other, "127.0.4.8"}, weights(4, 8, 16, 20),
       {{other, 1}, {"127.0.4.8", 1}}},
  };
  for (const weighted_case& c : cases) {
    SCOPED_TRACE(c.name);
    new_ue_choice choice;
    int window = 0;
    // The window is the sum of the expected picks, for example 26 + 13 + 6 + 3 + 1 = 49, the
    // address that is no slot counting as 1. One chooser runs all three windows, so a drift in one
    // would show in the next.
    for (const auto& entry : c.per_window) window += entry.second;
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(count_picks(choice, c.list, c.weights, window), c.per_window) << "window " << round;
    }
  }
}

TEST(NewUeChoice, WeightedPicksAreSpreadAndAvoidDownAmfs) {
  new_ue_choice choice;
  const std::vector<std::string> list = {slot0, slot1, slot2, slot3};
  const auto w = weights(1, 1, 1, 5);
  // Smooth: the heavy AMF, at 5 of 8, is interleaved with the others instead of taking its
  // five new UEs in a row.
  int run = 0;
  for (int i = 0; i < 80; ++i) {
    // In a repeating eight, three other picks leave three gaps for five of slot3, so a run of 2 is
    // unavoidable; the limit is 3.
    run = *choice.pick(list, avoid_none, w) == slot3 ? run + 1 : 0;
    ASSERT_LE(run, 3) << "pick " << i;
  }
  auto avoid_slot3 = [](const std::string& a) { return a == slot3; };
  std::set<std::string> picked;
  for (int i = 0; i < 30; ++i) picked.insert(*choice.pick(list, avoid_slot3, w));
  EXPECT_EQ(picked, (std::set<std::string>{slot0, slot1, slot2}));
  // Only weight-0 AMFs left, and one of them avoided: the rotation picks among the rest.
  picked.clear();
  // The positive weights belong to slots off the list, so both candidates weigh 0 and are still
  // picked. A weight of 0 shuts a slot out only while another candidate has a positive one.
  for (int i = 0; i < 4; ++i) picked.insert(*choice.pick({slot0, slot1}, avoid_slot3, weights(0, 0, 1, 1)));
  EXPECT_EQ(picked, (std::set<std::string>{slot0, slot1}));
}

}  // namespace
