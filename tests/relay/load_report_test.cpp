/*
 * Sends load reports through the shared registry and checks the slot weights that come out. A
 * report stores its slot's queue length and capability and sets the slot's flag. Once the four
 * flags are set, the round converts the capabilities, clears the flags and, if
 * plugin_cfg.algorithm_omf is set, computes new weights; a capability of 0 abandons it midway. The
 * registry and plugin_cfg are global, so the fixture writes known values into both, and tests call
 * SetUp again where a case needs a clean start.
 */
#include "relay/load_report.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "process_frame/plugin_config.h"
#include "relay/amf_registry.h"
#include "support/test_env.h"

namespace {

using amf_application::load_report_outcome;

// A report through the registry, with the slots and the flag of plugin_cfg as the route gives them.
load_report_outcome record_load_report(const std::string& ip_address, int64_t queue_len, double capability) {
  relay_counters counts;
  return amf_application::registry.record_load_report(amf_application::load_report_settings_of(plugin_cfg),
                                                      ip_address, queue_len, capability, counts);
}

using slots_int64 = std::array<int64_t, amf_slot_count>;
using slots_double = std::array<double, amf_slot_count>;
using slots_weight = std::array<int32_t, amf_slot_count>;
using slots_bool = std::array<bool, amf_slot_count>;

// The index is the slot number. Addresses are compared whole, as the unknown addresses further
// down show.
const std::string slot_address[amf_slot_count] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

struct tables {
  slots_int64 queue_len;
  slots_int64 capability;
  slots_bool reported;
  slots_weight weights;
};

// Copies the slots' entries out of one registry snapshot so that whole arrays can be compared. The
// weight table is longer than the slots, and its later entries are read from the registry
// directly.
tables read_tables() {
  const auto state = amf_application::registry.TEST_load_reports();
  tables t;
  for (int k = 0; k < amf_slot_count; ++k) {
    t.queue_len[k] = state.msg_len[k];
    t.capability[k] = state.pro_cap[k];
    t.reported[k] = state.isall[k];
    t.weights[k] = state.weight[k];
  }
  return t;
}

class LoadReport : public testing::Test {
 protected:
  void SetUp() override {
    saved_config = plugin_cfg;
    for (int k = 0; k < amf_slot_count; ++k) plugin_cfg.omf_slot_address[k] = slot_address[k];
    plugin_cfg.algorithm_omf = true;
    auto state = amf_application::registry.TEST_load_reports();
    for (int k = 0; k < amf_slot_count; ++k) {
      state.msg_len[k] = 0;
      state.pro_cap[k] = 0;
      state.isall[k] = false;
    }
    // Different starting values 1, 2, 3 and so on make kept weights recognisable and reveal a
    // write to the wrong entry.
    for (int i = 0; i < weight_count; ++i) state.weight[i] = i + 1;
    amf_application::registry.TEST_set_load_reports(state);
  }
  void TearDown() override { plugin_cfg = saved_config; }

  // Reports slots 0 to 3 in turn; the first three must wait; returns the fourth's outcome.
  load_report_outcome report_all(const slots_double& capability, const slots_int64& queue_len) {
    // Needs the four flags cleared beforehand: with one still set, a report before the fourth
    // could complete the round.
    for (int k = 0; k < amf_slot_count - 1; ++k) {
      EXPECT_EQ(record_load_report(slot_address[k], queue_len[k], capability[k]),
                load_report_outcome::recorded_waiting);
    }
    return record_load_report(slot_address[3], queue_len[3], capability[3]);
  }

  config::plugin_config saved_config;
};

TEST_F(LoadReport, RoundsComputeTheWeights) {
  struct Case {
    const char* name;
    bool omf;
    slots_double capability;
    slots_int64 queue_len;
    load_report_outcome outcome;
    slots_weight weights;
    slots_int64 capability_after;  // converted where the round passed the slot
    // Together with the capabilities this shows how far a round got: where 0.5 truncates to 0 in
    // slot 1, slot 0 is already converted to 10000, while slots 2 and 3 keep their raw 100 and
    // their flags.
    slots_bool reported_after;
  };
  const slots_weight unchanged = {1, 2, 3, 4};
  const slots_bool none = {false, false, false, false};
  // A converted capability p is 1000000 / capability, truncated; the backlog K is the queue length
  // minus p, at least 0. In "capabilities" p is 4000, 2000, 1000, 500 and K is 0 throughout, so
  // the shares follow p alone: 4000 / 7500 = 0.533. The expected weights fit share x 48, rounded:
  // 25.6 gives 26 and 6.4 gives 6.
  const Case cases[] = {
      {"equal", true, {100, 100, 100, 100}, {0, 0, 0, 0}, load_report_outcome::round_updated,
       {12, 12, 12, 12}, {10000, 10000, 10000, 10000}, none},
      {"backlogs", true, {1e6, 5e5, 2.5e5, 2e5}, {3, 2, 9, 1}, load_report_outcome::round_updated,
       {4, 8, 16, 20}, {1, 2, 4, 5}, none},
      {"capabilities", true, {250, 500, 1000, 2000}, {10, 20, 30, 40}, load_report_outcome::round_updated,
       {26, 13, 6, 3}, {4000, 2000, 1000, 500}, none},
      {"below one in slot 1", true, {100, 0.5, 100, 100}, {0, 0, 0, 0}, load_report_outcome::round_abandoned,
       unchanged, {10000, 0, 100, 100}, {false, false, true, true}},
      {"flag not set", false, {100, 100, 100, 100}, {0, 0, 0, 0}, load_report_outcome::round_updated,
       unchanged, {10000, 10000, 10000, 10000}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must follow SetUp, which sets the flag to true. Without the flag a round still converts
    // capabilities and clears flags, but leaves the weights alone.
    plugin_cfg.algorithm_omf = c.omf;
    EXPECT_EQ(report_all(c.capability, c.queue_len), c.outcome);
    tables t = read_tables();
    EXPECT_EQ(t.weights, c.weights);
    EXPECT_EQ(t.capability, c.capability_after);
    EXPECT_EQ(t.reported, c.reported_after);
    EXPECT_EQ(t.queue_len, c.queue_len);
  }
  const auto state = amf_application::registry.TEST_load_reports();
  EXPECT_EQ(state.weight[4], 5);  // entries past the slots never change
  EXPECT_EQ(state.weight[14], 15);
}

TEST_F(LoadReport, LogsEveryStepOfARound) {
  std::size_t mark = test_env::log_mark();
  report_all({1e6, 5e5, 2.5e5, 2e5}, {3, 2, 9, 1});
  const std::string log = test_env::log_since(mark);
  // Here p is 1, 2, 4, 5, so K is 3 - 1 = 2, 0, 9 - 4 = 5 and 0. The sum fits K[i] * p_0 - K[0] *
  // p[i] over slots 1 to 3: -4 - 3 - 10 = -17. The raw weights are negative, but so is their total
  // of -47.62, which makes the shares positive: -3.996667 / -47.62 = 0.083928, and times 48 that
  // rounds to 4.
  const std::vector<std::string> lines = {
      "capability(0) 1000000", "update = false", "not receiving all information",
      "capability(1) 500000", "update = false", "not receiving all information",
      "capability(2) 250000", "update = false", "not receiving all information",
      "capability(3) 200000",
      "new round...",
      "capability(0) 1000000", "capability(1) 500000", "capability(2) 250000", "capability(3) 200000",
      "capability(0) 1000000", "message_length(0) 3", "update = true capability = 1",
      "capability(1) 500000", "message_length(1) 2", "update = true capability = 2",
      "capability(2) 250000", "message_length(2) 9", "update = true capability = 4",
      "capability(3) 200000", "message_length(3) 1", "update = true capability = 5",
      "Updating...",
      "K[0] = 2", "K[1] = 0", "K[2] = 5", "K[3] = 0",
      "sum = -17.000000",
      "weight[0] = -3.996667",
      "weight[0] -3.996667", "weight[1] -7.913333", "weight[2] -15.926667", "weight[3] -19.783333",
      "weight[0] 0.083928", "weight[1] 0.166177", "weight[2] 0.334453", "weight[3] 0.415442",
      "Updated weight, weight[0]=4, weight[1]=8, weight[2]=16, weight[3]=20",
  };
  std::string expected;
  for (const std::string& line : lines) expected += "[plugin_server] [debug] " + line + "\n";
  // Every line of the round, in order, and nothing else in between.
  std::string logged;
  // Cuts a line from its tag to its newline, so text in front of the tag does not count. Lines
  // without the tag are passed over, while a plugin_server line of another level would break the
  // match.
  for (std::size_t at = 0; (at = log.find("[plugin_server]", at)) != std::string::npos;) {
    std::size_t end = log.find('\n', at);
    logged += log.substr(at, end + 1 - at);
    at = end;
  }
  EXPECT_EQ(logged, expected);
}

TEST_F(LoadReport, ARepeatedSlotCountsOnceAndAnUnknownAddressChangesNothing) {
  EXPECT_EQ(record_load_report(slot_address[0], 5, 100), load_report_outcome::recorded_waiting);
  // The same slot again overwrites its values but does not count as another slot: after these four
  // reports slot 3 is still missing.
  EXPECT_EQ(record_load_report(slot_address[0], 7, 200), load_report_outcome::recorded_waiting);
  EXPECT_EQ(record_load_report(slot_address[1], 0, 100), load_report_outcome::recorded_waiting);
  EXPECT_EQ(record_load_report(slot_address[2], 0, 100), load_report_outcome::recorded_waiting);

  const tables before = read_tables();
  const char* const unknown[] = {"127.0.0.99", "127.0.0.5 ", "", "127.0.0.50"};
  for (const char* address : unknown) {
    EXPECT_EQ(record_load_report(address, 1, 100), load_report_outcome::recorded_waiting) << address;
  }
  const tables after = read_tables();
  EXPECT_EQ(after.queue_len, before.queue_len);
  EXPECT_EQ(after.capability, before.capability);
  EXPECT_EQ(after.reported, before.reported);

  EXPECT_EQ(record_load_report(slot_address[3], 0, 100), load_report_outcome::round_updated);
  tables t = read_tables();
  EXPECT_EQ(t.queue_len[0], 7);          // the last report of the slot is used
  EXPECT_EQ(t.capability[0], 5000);      // 1000000 / 200
  EXPECT_EQ(t.reported, (slots_bool{false, false, false, false}));

  // An abandoned round's later slots stay reported: one more report from the slots it
  // cleared starts the next round.
  SetUp();
  EXPECT_EQ(report_all({100, 0, 100, 100}, {0, 0, 0, 0}), load_report_outcome::round_abandoned);
  EXPECT_EQ(record_load_report(slot_address[0], 0, 100), load_report_outcome::recorded_waiting);
  EXPECT_EQ(record_load_report(slot_address[1], 0, 100), load_report_outcome::round_updated);
  // Slots 2 and 3 enter this round with the raw 100 kept from the abandoned one, so the four
  // convert alike to 10000 and share equally.
  EXPECT_EQ(read_tables().weights, (slots_weight{12, 12, 12, 12}));
}

TEST_F(LoadReport, UnusableRoundsKeepTheWeights) {
  // With capability 100, p is 10000; the backlog, huge - 10000, multiplied by 10000 is far beyond
  // 64 bits.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    slots_double capability;
    slots_int64 queue_len;
    const char* reason;  // the warning logged
  };
  const Case cases[] = {
      // 1000000 / 2000000 truncates to 0: p_0 and T are 0, the formulas divide by zero.
      {"slot 0 converts to 0", {2e6, 2e6, 2e6, 2e6}, {0, 0, 0, 0}, "weights kept: the converted capability of slot 0 is 0"},
      {"slot 0 alone converts to 0", {2e6, 100, 100, 100}, {0, 0, 0, 0}, "weights kept: the converted capability of slot 0 is 0"},
      // K[1] * p_0 does not fit 64 bits.
      {"backlog product overflows", {100, 100, 100, 100}, {0, huge, 0, 0}, "weights kept: the backlog of slot 1 overflows 64 bits"},
      {"backlog of slot 0 overflows", {100, 100, 100, 100}, {huge, 0, 0, 0}, "weights kept: the backlog of slot 0 overflows 64 bits"},
      // p = 3, 1, 0, 0 and K = 10, 0, 0, 0: the raw weights cancel out to almost nothing.
      {"raw weights cancel out", {300000, 600000, 2e6, 2e6}, {13, 0, 0, 0}, "weights kept: the raw weights total "},
      // Beyond 64 bits the capability is clamped, and converts to 0.
      {"infinite capability", {INFINITY, 100, 100, 100}, {0, 0, 0, 0}, "weights kept: the converted capability of slot 0 is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::size_t mark = test_env::log_mark();
    // The outcome is round_updated even though the weights are kept, so the warning is what shows
    // that nothing was computed.
    EXPECT_EQ(report_all(c.capability, c.queue_len), load_report_outcome::round_updated);
    const std::string log = test_env::log_since(mark);
    EXPECT_NE(log.find(std::string("[plugin_server] [warn ] ") + c.reason), std::string::npos) << log;
    // The closing line of the round is logged here as well, with the starting weights.
    EXPECT_NE(log.find("Updated weight, weight[0]=1, weight[1]=2, weight[2]=3, weight[3]=4"), std::string::npos);
    EXPECT_EQ(read_tables().weights, (slots_weight{1, 2, 3, 4}));
  }

  // A difference below the 64-bit range is a negative backlog, which counts as 0.
  SetUp();
  EXPECT_EQ(report_all({100, 100, 100, 100}, {std::numeric_limits<int64_t>::min(), 0, 0, 0}),
            load_report_outcome::round_updated);
  // With the backlog counted as 0 the four slots are equal, hence 12 each. A subtraction that
  // wrapped around would give slot 0 a huge positive backlog instead.
  EXPECT_EQ(read_tables().weights, (slots_weight{12, 12, 12, 12}));
}

TEST_F(LoadReport, CapabilitiesAreTruncatedWithinThe64BitRange) {
  const int64_t top = std::numeric_limits<int64_t>::max();
  const int64_t bottom = std::numeric_limits<int64_t>::min();
  struct Case {
    double capability;
    int64_t recorded;
  };
  // Converting a double outside the int64_t range is undefined in C++, so both edges are tried.
  // 9.2233720368547748e18 is 2^63 - 1024, the largest double below 2^63, and converts exactly;
  // -9.2233720368547758e18 is -2^63 and still fits; 9.3e18 and infinity are clamped. Truncation
  // goes toward zero: -2.9 gives -2.
  const Case cases[] = {
      {2.9, 2}, {-2.9, -2}, {0.5, 0}, {1e18, 1000000000000000000},
      {9.2233720368547748e18, 9223372036854774784}, {-9.2233720368547758e18, bottom},
      {9.3e18, top}, {-9.3e18, bottom}, {INFINITY, top}, {-INFINITY, bottom}, {NAN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(amf_application::truncate_capability(c.capability), c.recorded) << c.capability;

  // A not-a-number capability is recorded as 0, so the round stops at its slot.
  EXPECT_EQ(report_all({100, 100, NAN, 100}, {0, 0, 0, 0}), load_report_outcome::round_abandoned);
  // The slot where the round stops is cleared as well: slots 0 to 2 must report again, while slot
  // 3, not reached, stays reported.
  EXPECT_EQ(read_tables().reported, (slots_bool{false, false, false, true}));
}

}  // namespace
