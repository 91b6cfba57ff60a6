#pragma once
// The AMF load reports: each report is recorded in the slot of its address, and the report
// that completes the set of four slots runs a new round of the weight computation.
//
// Runs on the HTTP worker threads; every call is one step under load_report_mutex.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "relay/amf_registry.h"

namespace amf_application {

enum class load_report_outcome {
  recorded_waiting,  // recorded (or matched no slot); not every slot has reported yet
  round_abandoned,   // the new round stopped at a slot whose capability is below 1
  round_updated,     // the new round ran to its end (weights computed when the flag is set)
};

// Records one report and, when it completes the set of four slots, runs a new round (and
// computes the weights when plugin_cfg.algorithm_omf is set). Logs on Logger::plugin_server().
// A round whose figures divide by zero, overflow 64 bits or give weights that are not finite
// 32-bit numbers keeps the previous weights and still ends as round_updated.
load_report_outcome record_load_report(const std::string& ip_address, int64_t queue_len, double capability);

// The slots' weights once a complete round has computed them (ALGORITHM = "OMF"), else none.
std::optional<std::array<int32_t, amf_slot_count>> computed_slot_weights();

// The capability truncated toward zero to a 64-bit integer; values beyond the 64-bit range
// are clamped to its ends, and NaN counts as 0 (a capability that cannot be used).
int64_t truncate_capability(double capability);

}  // namespace amf_application
