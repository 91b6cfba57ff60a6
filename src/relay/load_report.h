#pragma once
// The AMF load reports: each report is recorded in the slot of its address, and the report
// that completes the set of four slots runs a new round of the weight computation.
//
// Runs on the HTTP worker threads; every report is one step under the registry's load_report_mutex.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "process_frame/plugin_config.h"
#include "relay/amf_registry.h"

namespace amf_application {

// The reports are recorded by amf_registry::record_load_report, which the round's steps
// below implement (load_report.cpp). A report that completes the set of four slots runs a
// new round, and computes the weights when the settings say so. A round whose figures divide
// by zero, overflow 64 bits or give weights that are not finite 32-bit numbers keeps the
// previous weights and still ends as round_updated.

// The settings of the configuration's load-report slots.
load_report_settings load_report_settings_of(const config::plugin_config& config);

// The capability truncated toward zero to a 64-bit integer; values beyond the 64-bit range
// are clamped to its ends, and NaN counts as 0 (a capability that cannot be used).
int64_t truncate_capability(double capability);

}  // namespace amf_application
