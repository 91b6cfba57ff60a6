/*
 * Supplies fourteen rising bucket bounds for the uplink duration histogram.
 */
#include "relay/relay_counters.h"

namespace counters {

std::vector<double> uplink_duration_buckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace counters
