#pragma once
// The relay's own counts, one process-wide object that every layer bumps on its message path
// (relaxed atomics, no lock) and the metrics listener reads. To count something new, add a
// member here and its family to relay_counters::collect(), with a name that says its unit.

#include <string>
#include <utility>
#include <vector>

#include "utils/counters.h"

namespace counters {

// One line of a family: name suffix ("" or "_bucket", "_sum", "_count"), labels, value.
struct sample {
  std::string suffix;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// One named series with its help text and Prometheus type ("counter", "gauge", "histogram").
struct family {
  std::string name;
  std::string help;
  std::string type;
  std::vector<sample> samples;
};

// Why an uplink message was not delivered to an AMF (label `reason`).
namespace uplink_drop {
constexpr const char* no_amf_address = "no_amf_address";          // the AMF list is empty
constexpr const char* refused_ppid = "refused_ppid";              // not the NGAP PPID
constexpr const char* unknown_association = "unknown_association";  // data before COMM_UP
constexpr const char* too_long = "too_long";                      // longer than the relay keeps
constexpr const char* partial_message = "partial_message";        // cut off by the start of another
constexpr const char* no_transfer_handle = "no_transfer_handle";  // the HTTP client could not start
constexpr const char* partial_timed_out = "partial_timed_out";    // its next piece never came
constexpr const char* reassembly_full = "reassembly_full";        // no room left to reassemble it
constexpr const char* every_amf_refused = "every_amf_refused";    // pipelined: no AMF took the connection
constexpr const char* copy_queue_full = "copy_queue_full";        // a copy or replay found no room to wait
}  // namespace uplink_drop

// Why a downlink message was not delivered to a gNB (label `reason`).
namespace downlink_failure {
constexpr const char* bad_request = "bad_request";                  // body not a usable TransData
constexpr const char* unknown_association = "unknown_association";  // no such association
constexpr const char* association_ended = "association_ended";      // the gNB has gone
constexpr const char* send_error = "send_error";                    // the SCTP send failed
constexpr const char* queue_full = "queue_full";                    // the gNB's downlink queue was full
constexpr const char* queued_unsent = "queued_unsent";  // queued, then failed or its association ended
constexpr const char* n2_not_running = "n2_not_running";            // no N2 transport
}  // namespace downlink_failure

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
  counters::gauge sctp_associations;  // associations that are up
  counters::counter uplink_received;  // NGAP messages read from gNBs
  counters::labelled_counter uplink_sent{{"amf", "code"}};  // code 0: no answer
  counters::labelled_counter uplink_dropped{{"reason"}};
  counters::histogram uplink_duration{counters::uplink_duration_buckets()};
  counters::counter downlink_received;  // downlink PUTs taken by the API
  counters::counter downlink_sent;      // of those, sent on their association
  counters::labelled_counter downlink_failed{{"reason"}};
  counters::gauge amf_list_size;
  counters::counter load_report_rounds;  // rounds in which all four slots had reported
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

  // Every series as it stands now, in a fixed order.
  std::vector<counters::family> collect() const;
};

extern relay_counters relay_metrics;
