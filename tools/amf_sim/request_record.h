#pragma once
// The record of one received request: one compact JSON object on one line, e.g.
// {"method":"PUT","path":"/namf-comm/v1/plugin_n2/5/1","headers":{"content-type":...},
//  "received_ns":12345678901234,"body":"..."}
// where received_ns is the time of recording on CLOCK_MONOTONIC (one clock for every process
// of the machine). A request turned away unprocessed (--http2-goaway, --http2-refuse-streams)
// ends with "refused":true.

#include <optional>
#include <string>

#include "http_request.h"

namespace amf_sim {

// The JSON object of `request` (without a newline). Bytes that are not UTF-8 show as U+FFFD.
// With `dropped`, a last member "dropped" tells whether the AMF dropped the NGAP message.
std::string request_record(const http_request& request, std::optional<bool> dropped = std::nullopt);

}  // namespace amf_sim
