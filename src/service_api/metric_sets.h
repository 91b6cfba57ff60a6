#pragma once
// The three layers' counter sets that main creates, and every series they make, in the order
// a scrape shows them. The families two layers count apart (uplink drops, downlink failures)
// come out as one family each.

#include <vector>

#include "n2_transport/n2_counters.h"
#include "relay/relay_counters.h"
#include "service_api/api_counters.h"
#include "service_api/cluster_counters.h"
#include "utils/counter_families.h"

struct metric_sets {
  n2_counters& n2;
  relay_counters& relay;
  api_counters& api;
  const cluster_counters* cluster = nullptr;  // PLUGIN.CLUSTER only; its series come last
};

// Every series as it stands now, in a fixed order.
std::vector<counters::family> collect(const metric_sets& sets);
