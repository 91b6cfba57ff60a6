#pragma once
// What cluster mode counts, per peer instance (label `peer`, its instance number): downlinks
// forwarded to the peer that holds their association, control changes forwarded, the
// failures of both, and whether the peer answered its last request. Main creates one set in
// cluster mode only.

#include <cstdint>
#include <map>

#include "utils/counters.h"

struct cluster_counters {
  counters::labelled_counter downlinks_forwarded{{"peer"}};
  counters::labelled_counter downlink_forward_failed{{"peer"}};
  counters::labelled_counter control_forwarded{{"peer"}};
  counters::labelled_counter control_forward_failed{{"peer"}};
  counters::labelled_counter control_dropped{{"peer"}};  // changes a full queue could not take
  // 1 when the peer answered its last request, 0 when it did not; one per configured peer,
  // made before any thread starts.
  std::map<uint32_t, counters::gauge> peer_reachable;
};
