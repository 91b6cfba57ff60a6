#pragma once
// What the relay counts: the uplink exchanges, why a message found no AMF, the AMF list and the
// load-report rounds, and the pool routing's series. Main creates one set and hands it to the
// engines, the routing and the copy sender; free functions that count take it as an argument.

#include <vector>

#include "utils/counters.h"

namespace counters {

// Why an uplink message was not delivered to an AMF (label `reason`).
namespace uplink_drop {
constexpr const char* no_amf_address = "no_amf_address";          // the AMF list is empty
constexpr const char* no_transfer_handle = "no_transfer_handle";  // the HTTP client could not start
constexpr const char* every_amf_refused = "every_amf_refused";    // pipelined: no AMF took the connection
constexpr const char* copy_queue_full = "copy_queue_full";        // a copy or replay found no room to wait
}  // namespace uplink_drop

// The uplink exchange's buckets, in seconds: from a local AMF's sub-millisecond answer up to
// the 10 s time-out.
std::vector<double> uplink_duration_buckets();

// How a UE-routed uplink message found its AMF (label `route`).
namespace uplink_route {
constexpr const char* binding = "binding";  // the UE's bound AMF
constexpr const char* choice = "choice";    // a new UE: the choice's AMF
constexpr const char* non_ue = "non_ue";    // no UE identity: the rotation or every AMF
}  // namespace uplink_route

}  // namespace counters

struct relay_counters {
  counters::labelled_counter uplink_sent{{"amf", "code"}};  // code 0: no answer
  counters::labelled_counter uplink_dropped{{"reason"}};
  counters::histogram uplink_duration{counters::uplink_duration_buckets()};
  counters::gauge amf_list_size;
  counters::counter load_report_rounds;  // rounds in which every slot had reported
  // UE routing of an AMF pool (ROUTING = "ue-sticky").
  counters::gauge ue_bindings;             // UE bindings held
  counters::counter ue_bindings_created;
  counters::counter ue_bindings_removed;   // released, ended, gone with their AMF, or over the limit
  counters::labelled_counter uplink_routed{{"route"}};  // "binding", "choice" or "non_ue"
  counters::counter uplink_no_ue_identity;   // outer layer not readable: routed as non-UE
  counters::counter bound_amf_failures;      // sends to a bound UE's AMF that got no answer
  counters::counter duplicate_answers_dropped;
  counters::counter ng_setup_replays;
  // Selection from what the AMFs say of themselves (ROUTING = "ue-sticky").
  counters::labelled_counter new_ue_choices{{"reason"}};  // "tmsi", "set", "weight", "capacity", "rotation"
  counters::counter answers_to_initiator;   // gNB answers routed to the AMF that started the procedure
  counters::counter initiators_forgotten;   // over the limit of unanswered AMF procedures
  counters::counter setup_failures_held;    // NG Setup / RAN Configuration Update failures held back for a success
};
