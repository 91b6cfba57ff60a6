#pragma once
// What the service API counts: the downlink PUTs it took and why one went no further. Main
// creates one set and hands it to the API's routes.

#include "utils/counters.h"

namespace counters {

// Why a downlink message was not delivered to a gNB (label `reason`).
namespace downlink_failure {
constexpr const char* bad_request = "bad_request";        // body not a usable TransData
constexpr const char* n2_not_running = "n2_not_running";  // no N2 transport
}  // namespace downlink_failure

// Why the service API refused a connection or a request (labels `side` "api", `reason`).
namespace refusal {
constexpr const char* api_side = "api";
constexpr const char* source = "source";                // not in PLUGIN.API.ALLOWED_SOURCES
constexpr const char* not_an_amf = "not_an_amf";        // a downlink from an address not on the AMF list
constexpr const char* tls_handshake = "tls_handshake";  // no client certificate, or one not trusted, or no TLS
}  // namespace refusal

}  // namespace counters

struct api_counters {
  counters::counter downlink_received;  // downlink PUTs taken
  counters::labelled_counter downlink_failed{{"reason"}};
  counters::labelled_counter refused{{"side", "reason"}};
};
