/*
 * Checks that counts kept apart by three layers come out of collect as if one counter had held
 * them all. Each count goes to a layer's counter and, in the same order, to a reference counter.
 * The collected families are then compared with the references sample by sample, so both the
 * values and their order have to agree.
 */
#include "service_api/metric_sets.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Returns a reference into the caller's vector, which must outlive it. A missing family throws, so
// the test fails with the name instead of going on without a family.
const counters::family& family_named(const std::vector<counters::family>& families, const std::string& name) {
  for (const counters::family& f : families) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no family " + name);
}

// Names and help are not compared, so the reference may carry any. The size check comes first
// because the loop indexes both lists by the same i; its ASSERT leaves this helper alone, not the
// calling test.
void expect_same_samples(const counters::family& merged, const counters::family& one_series) {
  ASSERT_EQ(merged.samples.size(), one_series.samples.size()) << merged.name;
  for (std::size_t i = 0; i < merged.samples.size(); ++i) {
    EXPECT_EQ(merged.samples[i].labels, one_series.samples[i].labels) << merged.name << " #" << i;
    EXPECT_EQ(merged.samples[i].value, one_series.samples[i].value) << merged.name << " #" << i;
  }
}

}  // namespace

// The families two layers count apart come out as one, each reason once, in the order one
// series holding every count would give them; a label set of another shape falls under "other".
TEST(MetricSets, SharedFamiliesMergeAsOneSeriesWouldShowThem) {
  n2_counters n2;
  relay_counters relay;
  api_counters api;
  counters::labelled_counter uplink_reference({"reason"});
  counters::labelled_counter downlink_reference({"reason"});
  struct drop {
    counters::labelled_counter& layer;
    counters::labelled_counter& reference;
    const char* reason;
    uint64_t count;
  };
  const std::string unkept(counters::labelled_counter::key_capacity + 1, 'x');  // too long to keep apart
  const drop drops[] = {
      {n2.uplink_dropped, uplink_reference, counters::uplink_drop::refused_ppid, 3},
      {relay.uplink_dropped, uplink_reference, counters::uplink_drop::no_amf_address, 2},
      {n2.uplink_dropped, uplink_reference, counters::uplink_drop::too_long, 1},
      {relay.uplink_dropped, uplink_reference, counters::uplink_drop::copy_queue_full, 5},
      {api.downlink_failed, downlink_reference, counters::downlink_failure::bad_request, 4},
      {n2.downlink_failed, downlink_reference, counters::downlink_failure::unknown_association, 1},
      {api.downlink_failed, downlink_reference, counters::downlink_failure::n2_not_running, 6},
      {n2.downlink_failed, downlink_reference, counters::downlink_failure::queued_unsent, 2},
      {n2.downlink_failed, downlink_reference, unkept.c_str(), 7},
  };
  for (const drop& d : drops) {
    d.layer.add({d.reason}, d.count);
    d.reference.add({d.reason}, d.count);
  }

  const std::vector<counters::family> families = collect(metric_sets{n2, relay, api});
  expect_same_samples(family_named(families, "plugin_uplink_dropped_total"),
                      counters::labelled("u", "", uplink_reference));
  expect_same_samples(family_named(families, "plugin_downlink_failed_total"),
                      counters::labelled("d", "", downlink_reference));
  const counters::family& failed = family_named(families, "plugin_downlink_failed_total");
  ASSERT_FALSE(failed.samples.empty());
  EXPECT_EQ(failed.samples.back().labels.front().second, "other");
  // 7 is the count of the overlong reason alone, so no other row has been folded into the last
  // sample.
  EXPECT_EQ(failed.samples.back().value, 7);
}
