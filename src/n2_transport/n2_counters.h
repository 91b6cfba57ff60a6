#pragma once
// What the N2 transport counts: associations, the messages read and sent, and why one was
// dropped on its way up or failed on its way down. Main creates one set and hands it to the
// SCTP server, which shares it with what it owns.

#include "utils/counters.h"

namespace counters {

// Why an uplink message was not handed on (label `reason`).
namespace uplink_drop {
constexpr const char* refused_ppid = "refused_ppid";                // not the NGAP PPID
constexpr const char* unknown_association = "unknown_association";  // data before COMM_UP
constexpr const char* too_long = "too_long";                        // longer than the relay keeps
constexpr const char* partial_message = "partial_message";          // cut off by the start of another
constexpr const char* partial_timed_out = "partial_timed_out";      // its next piece never came
constexpr const char* reassembly_full = "reassembly_full";          // no room left to reassemble it
}  // namespace uplink_drop

// Why a downlink message was not delivered to a gNB (label `reason`).
namespace downlink_failure {
constexpr const char* unknown_association = "unknown_association";  // no such association
constexpr const char* association_ended = "association_ended";      // the gNB has gone
constexpr const char* send_error = "send_error";                    // the SCTP send failed
constexpr const char* queue_full = "queue_full";                    // the gNB's downlink queue was full
constexpr const char* queued_unsent = "queued_unsent";  // queued, then failed or its association ended
}  // namespace downlink_failure

// Why an association was refused (labels `side` "n2", `reason`).
namespace refusal {
constexpr const char* n2_side = "n2";
constexpr const char* n2_source = "source";  // not in PLUGIN.INTERFACES.NGAP.ALLOWED_SOURCES
}  // namespace refusal

}  // namespace counters

struct n2_counters {
  counters::gauge sctp_associations;  // associations that are up
  counters::counter uplink_received;  // NGAP messages read from gNBs
  counters::labelled_counter uplink_dropped{{"reason"}};
  counters::counter downlink_sent;    // sent on their association
  counters::labelled_counter downlink_failed{{"reason"}};
  counters::labelled_counter refused{{"side", "reason"}};
  counters::labelled_counter sctp_path_changes{{"event"}};  // peer address changes, by state
};
