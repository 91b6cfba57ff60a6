#pragma once
// The simulator's downlink: the PUT an AMF sends to the relay's API to deliver an NGAP
// message to a gNB on an association and stream.

#include <string>

#include "sim_tls.h"

namespace amf_sim {

constexpr const char* uplink_path_prefix = "/namf-comm/v1/plugin_n2/";
constexpr const char* downlink_path_prefix = "/nplugin-dr/v1/";
constexpr long downlink_timeout_ms = 10000;

// The association id and stream of an uplink path "/namf-comm/v1/plugin_n2/<assoc>/<stream>"
// (both decimal); false for any other path.
bool uplink_path_ids(const std::string& path, std::string& assoc_id, std::string& stream);

struct downlink_result {
  long status = 0;    // the relay's HTTP status; 0 when it did not answer
  std::string body;   // the relay's answer body
  std::string error;  // the client's error text when the transfer failed
};

// PUTs {"n2_data":"<hex_text>"} to http://<relay>/nplugin-dr/v1/<assoc_id>/<stream>, where
// `relay` is "address:port"; the request leaves from `from_address` when one is given (as an
// AMF's own downlinks come from its address). Thread-safe once curl_global_init has run.
// With `tls` enabled, over https, the relay's API checked against its CA.
downlink_result send_downlink(const std::string& relay, const std::string& assoc_id, const std::string& stream,
                              const std::string& hex_text, const std::string& from_address = "",
                              const client_tls_files& tls = {});

// The URL send_downlink uses.
std::string downlink_url(const std::string& relay, const std::string& assoc_id, const std::string& stream,
                         bool https = false);

}  // namespace amf_sim
