// The ejection of AMFs whose exchanges fail: when it starts, how long it lasts, the one probe
// that ends it, and the last AMF up that it never takes. Time is handed in, never waited for.

#include "relay/amf_ejection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

using amf_application::amf_ejection;
using amf_application::ejection_settings;
using namespace std::chrono_literals;

const std::vector<std::string> pair_list = {"127.0.0.1:9001", "127.0.0.1:9002"};
// a and b refer into pair_list, so they must stay below it: objects of one source file are
// initialized in the order they are written.
const std::string& a = pair_list[0];
const std::string& b = pair_list[1];

// Leaves probe_bound at its default, which the probe test relies on when it reads the bound from a
// default ejection_settings.
ejection_settings settings_of(uint32_t failures, std::chrono::milliseconds base, std::chrono::milliseconds cap) {
  ejection_settings s;
  s.failures_to_eject = failures;
  s.base_time = base;
  s.max_time = cap;
  return s;
}

// How many times `text` was logged since `mark`.
int logged(std::size_t mark, const std::string& text) {
  // Other tests log the same addresses, so the count covers just the text written after the
  // caller's mark.
  const std::string log = test_env::log_since(mark);
  int count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST(AmfEjection, EjectsAfterTheThresholdOfFailuresWithNoAnswerBetween) {
  struct sequence_case {
    uint32_t failures_to_eject;
    std::string outcomes;  // f: transport failure, a: answer, in order
    bool ejected;
  };
  // An answer sets the run back to 0: with a threshold of 3, "ffaff" counts 1, 2, 0, 1, 2 and
  // never reaches it, while "ffafff" ends on 3. In "fffa" the AMF is already ejected when the
  // answer comes, and the answer takes it back though no probe was asked for.
  const sequence_case cases[] = {
      {3, "ff", false},      {3, "fff", true},  {3, "ffaff", false}, {3, "ffafff", true},
      {3, "fffa", false},    {1, "f", true},    {1, "fa", false},    {5, "ffffaffff", false},
      {5, "ffffafffff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures_to_eject) + " " + c.outcomes);
    amf_ejection ejection(settings_of(c.failures_to_eject, 5s, 300s));
    const auto start = amf_ejection::clock::now();
    for (char outcome : c.outcomes) {
      // The whole list goes along with a failure, because whether this AMF may be ejected depends
      // on another listed one being up. The time stays at start, so the count alone decides the
      // result.
      if (outcome == 'f') ejection.transport_failure(a, pair_list, start);
      if (outcome == 'a') ejection.answered(a);
    }
    EXPECT_EQ(ejection.is_ejected(a, start), c.ejected);
    EXPECT_EQ(ejection.may_take(a, start), !c.ejected);
    EXPECT_FALSE(ejection.is_ejected(b, start));
    EXPECT_EQ(ejection.states(pair_list)[0].up, !c.ejected);
  }
}

TEST(AmfEjection, EachRepeatLastsLongerUpToTheCap) {
  // With base 5 s and cap 12 s, the first ejection lasts 5 s and the second 10 s; the third would
  // last 15 s and the fourth 20 s, and both are cut to 12 s.
  amf_ejection ejection(settings_of(3, 5s, 12s));
  auto now = amf_ejection::clock::now();
  const std::size_t mark = test_env::log_mark();
  for (int i = 0; i < 3; ++i) ejection.transport_failure(a, pair_list, now);
  // The probe fails each time: base x ejections in a row, then the cap.
  for (auto lasting : {5s, 10s, 12s, 12s}) {
    SCOPED_TRACE(lasting.count());
    EXPECT_TRUE(ejection.is_ejected(a, now + lasting - 1ms));
    EXPECT_FALSE(ejection.may_take(a, now + lasting - 1ms));
    now += lasting;
    EXPECT_FALSE(ejection.is_ejected(a, now)) << "run out: probe-able";
    // may_take does more than ask: after the ejection has run out, a true result hands out the
    // probe. The failure reported next is therefore the probe's, and one failure is enough to
    // eject again from now on.
    EXPECT_TRUE(ejection.may_take(a, now)) << "the probe";
    ejection.transport_failure(a, pair_list, now);
  }
  // The run of failures goes on through the probes: 3 start the first ejection, and the failed
  // probes make it 4, 5, 6 and 7. That is why the second ejection of 12 s does not match the text
  // with 5 failures, which is logged once.
  EXPECT_EQ(logged(mark, "AMF 127.0.0.1:9001 is ejected for 5 s after 3 transport failures in a row"), 1);
  EXPECT_EQ(logged(mark, "AMF 127.0.0.1:9001 is ejected for 10 s after 4 transport failures in a row"), 1);
  EXPECT_EQ(logged(mark, "AMF 127.0.0.1:9001 is ejected for 12 s after 5 transport failures in a row"), 1);
  EXPECT_EQ(logged(mark, "AMF 127.0.0.1:9001 is probed after its ejection"), 4);
  // One ejection by the threshold and four by failed probes.
  EXPECT_EQ(ejection.states(pair_list)[0].ejections, 5u);
}

TEST(AmfEjection, FailuresOfExchangesStartedEarlierDoNotLengthenAnEjection) {
  amf_ejection ejection(settings_of(3, 5s, 300s));
  const auto start = amf_ejection::clock::now();
  for (int i = 0; i < 3; ++i) ejection.transport_failure(a, pair_list, start);
  // These failures come without may_take, as from exchanges begun before the ejection. Had they
  // restarted or multiplied the period, a would still be out at 5 s.
  for (int i = 0; i < 10; ++i) ejection.transport_failure(a, pair_list, start + 4s);
  EXPECT_FALSE(ejection.is_ejected(a, start + 5s));
  EXPECT_EQ(ejection.states(pair_list)[0].ejections, 1u);
}

TEST(AmfEjection, OneProbeAtATimeAndItsPlaceIsFreedWhenItTellsNothing) {
  amf_ejection ejection(settings_of(3, 5s, 300s));
  const auto start = amf_ejection::clock::now();
  for (int i = 0; i < 3; ++i) ejection.transport_failure(a, pair_list, start);
  const auto run_out = start + 5s;
  EXPECT_TRUE(ejection.may_take(a, run_out));
  EXPECT_FALSE(ejection.may_take(a, run_out)) << "the probe is under way";
  // The period has passed, yet is_ejected turns true again while a probe is out. So the order of
  // calls matters: before may_take hands out the probe, the same AMF counts as no longer ejected.
  EXPECT_TRUE(ejection.is_ejected(a, run_out + 1s)) << "new UEs still avoid it";
  EXPECT_TRUE(ejection.all_ejected({a}, run_out + 1s));
  // The bound runs from the moment the probe was handed out, here run_out, and ends exclusively: 1
  // ms earlier the place is still taken.
  const auto bound = run_out + ejection_settings{}.probe_bound;
  EXPECT_FALSE(ejection.may_take(a, bound - 1ms));
  EXPECT_TRUE(ejection.may_take(a, bound)) << "a probe lost without outcome frees its place";
  EXPECT_FALSE(ejection.states(pair_list)[0].up) << "up only once a probe answered";
}

TEST(AmfEjection, AnAnsweredProbeTakesTheAmfBackAndResetsTheMultiplier) {
  amf_ejection ejection(settings_of(3, 5s, 300s));
  auto now = amf_ejection::clock::now();
  const std::size_t mark = test_env::log_mark();
  for (int i = 0; i < 3; ++i) ejection.transport_failure(a, pair_list, now);
  now += 5s;
  ASSERT_TRUE(ejection.may_take(a, now));
  // The failed probe makes this the second ejection in a row, 2 x 5 s, so the next probe is due 10
  // s later.
  ejection.transport_failure(a, pair_list, now);  // out for 10 s
  now += 10s;
  ASSERT_TRUE(ejection.may_take(a, now));
  // The result is true just for the answer that ends an ejection, so a caller can tell a return
  // from an ordinary answer.
  EXPECT_TRUE(ejection.answered(a));
  EXPECT_FALSE(ejection.answered(a)) << "already up: not a return";
  EXPECT_TRUE(ejection.may_take(a, now));
  EXPECT_TRUE(ejection.may_take(a, now)) << "up: every exchange, not one probe";
  EXPECT_EQ(logged(mark, "AMF 127.0.0.1:9001 is back after a probe"), 1);

  // The next run of failures starts from the base time again.
  for (int i = 0; i < 2; ++i) ejection.transport_failure(a, pair_list, now);
  // Two failures do not eject, so the answer has cleared the run of failures too, not just the
  // multiplier.
  EXPECT_FALSE(ejection.is_ejected(a, now));
  ejection.transport_failure(a, pair_list, now);
  EXPECT_TRUE(ejection.is_ejected(a, now + 5s - 1ms));
  EXPECT_FALSE(ejection.is_ejected(a, now + 5s));
  const auto state = ejection.states(pair_list)[0];
  EXPECT_FALSE(state.up);
  // The count in states is a running total that a return does not reset: 5 s, 10 s and, after the
  // return, 5 s again make 3.
  EXPECT_EQ(state.ejections, 3u);
}

TEST(AmfEjection, NeverEjectsTheLastAmfUp) {
  amf_ejection ejection(settings_of(3, 5s, 300s));
  const auto start = amf_ejection::clock::now();
  const std::size_t mark = test_env::log_mark();
  for (int i = 0; i < 3; ++i) ejection.transport_failure(a, pair_list, start);
  ASSERT_TRUE(ejection.is_ejected(a, start));
  // Twice the threshold, so b would be ejected if a were up.
  for (int i = 0; i < 6; ++i) ejection.transport_failure(b, pair_list, start);
  EXPECT_FALSE(ejection.is_ejected(b, start));
  // Run out but not probed: a is not up yet, so b is still the last one.
  for (int i = 0; i < 3; ++i) ejection.transport_failure(b, pair_list, start + 6s);
  EXPECT_FALSE(ejection.is_ejected(b, start + 6s));
  // b was never ejected, so one AMF can still be chosen even though a has not been probed.
  EXPECT_FALSE(ejection.all_ejected(pair_list, start + 6s));
  // Nine failures of b so far form a single run, since no answer came between them, and they give
  // one line in the log.
  EXPECT_EQ(logged(mark, "AMF 127.0.0.1:9002 fails but is the last AMF up: not ejected"), 1) << "once per run";

  ejection.answered(b);
  for (int i = 0; i < 3; ++i) ejection.transport_failure(b, pair_list, start + 6s);
  EXPECT_EQ(logged(mark, "AMF 127.0.0.1:9002 fails but is the last AMF up: not ejected"), 2) << "a new run";

  // Once a is back, b's next failure ejects it: its run went on meanwhile.
  ASSERT_TRUE(ejection.may_take(a, start + 6s));
  ASSERT_TRUE(ejection.answered(a));
  // The run of b stands at 3 after its last answer, so this fourth failure ejects it at once; it
  // need not fail three more times.
  ejection.transport_failure(b, pair_list, start + 6s);
  EXPECT_TRUE(ejection.is_ejected(b, start + 6s));

  // A list of one, and a list that names one AMF twice.
  const std::vector<std::string> twice = {"127.0.0.1:9003", "127.0.0.1:9003"};
  // The threshold is 1, so the first failure would eject if another AMF were up. With the address
  // listed twice the list has two entries but one AMF: counting entries instead of different AMFs
  // would take out the last one.
  for (const std::vector<std::string>& list : {std::vector<std::string>{"127.0.0.1:9003"}, twice}) {
    amf_ejection alone(settings_of(1, 5s, 300s));
    alone.transport_failure(list[0], list, start);
    EXPECT_FALSE(alone.is_ejected(list[0], start));
  }
}

TEST(AmfEjection, AReplacedListForgetsTheAmfsThatLeftIt) {
  amf_ejection ejection(settings_of(3, 5s, 300s));
  const auto start = amf_ejection::clock::now();
  for (int i = 0; i < 3; ++i) ejection.transport_failure(a, pair_list, start);
  ASSERT_TRUE(ejection.is_ejected(a, start));

  // The healthy AMF leaves: only the ejected one is left, so none is available.
  const std::vector<std::string> only_a = {a};
  // The last-AMF rule is applied when a failure is reported, not when the list changes: a stays
  // ejected although it is now alone.
  ejection.keep_only(only_a);
  EXPECT_TRUE(ejection.all_ejected(only_a, start));
  // An empty list does not count as all ejected, though a plain check over its entries would find
  // none that is up.
  EXPECT_FALSE(ejection.all_ejected({}, start));

  const std::vector<std::string> only_b = {b};
  ejection.keep_only(only_b);
  EXPECT_FALSE(ejection.is_ejected(a, start));
  // states answers for the list it is given, one element per entry and in the same order, also for
  // an AMF it no longer tracks; such an AMF shows as up with 0 ejections.
  const auto states = ejection.states(pair_list);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[0].up);
  EXPECT_EQ(states[0].ejections, 0u) << "counted again from 0 when it rejoins";

  // Outcomes of an AMF that is no longer listed leave nothing behind.
  for (int i = 0; i < 3; ++i) ejection.transport_failure(a, only_b, start);
  EXPECT_FALSE(ejection.is_ejected(a, start));
}

TEST(AmfEjection, ABaseTimeOfZeroEjectsNothing) {
  amf_ejection ejection(settings_of(1, 0s, 300s));
  const auto start = amf_ejection::clock::now();
  // With a threshold of 1 the first failure would already eject, so the zero base time is what
  // prevents it.
  for (int i = 0; i < 5; ++i) ejection.transport_failure(a, pair_list, start);
  EXPECT_FALSE(ejection.is_ejected(a, start));
  EXPECT_TRUE(ejection.may_take(a, start));
  EXPECT_EQ(ejection.states(pair_list)[0].ejections, 0u);
}

// Many threads report outcomes at once: the last AMF up stays up whatever the interleaving.
TEST(AmfEjection, ConcurrentOutcomesNeverEjectEveryAmf) {
  // Ejections of 1 to 4 ms run out many times during the loops, so probes, returns and new
  // ejections overlap between the threads.
  amf_ejection ejection(settings_of(1, 1ms, 4ms));
  std::atomic<bool> every_ejected{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string& amf = pair_list[(t + i) % 2];
        const auto now = amf_ejection::clock::now();
        // may_take comes first so that it is called in each step and can hand out a probe; an
        // answer is reported just where the exchange was allowed, and the rest report failures.
        if (ejection.may_take(amf, now) && i % 7 == 0) {
          ejection.answered(amf);
        } else {
          ejection.transport_failure(amf, pair_list, now);
        }
        // The flag is set but not cleared while the threads run, so a single sighting by one
        // thread survives until the check after the join.
        if (ejection.all_ejected(pair_list, now)) every_ejected = true;
        ejection.states(pair_list);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(every_ejected.load());
  uint64_t ejections = 0;
  for (const auto& state : ejection.states(pair_list)) ejections += state.ejections;
  // Without an ejection the check above would pass while proving nothing.
  EXPECT_GT(ejections, 0u);
}

}  // namespace
