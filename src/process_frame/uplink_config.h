#pragma once
// The optional group PLUGIN.UPLINK: which uplink engine forwards the gNBs' messages to the
// AMFs, and the limits of the pipelined one. Without the group the uplink is synchronous, one
// exchange at a time on the SCTP receiver thread.

#include <cstdint>
#include <string>
#include <vector>

namespace libconfig {
class Setting;
}

class named_logger;

namespace config {

enum class uplink_mode { synchronous, pipelined };
enum class uplink_http { http1_1, http2 };
enum class uplink_routing { rotation, ue_sticky };  // the specified rotation, or UEs kept on their AMF
enum class uplink_non_ue { rotation, all };         // ue-sticky: non-UE messages by rotation or to every AMF

struct uplink_cfg_s {
  bool present = false;  // the group is in the file (the summary shows it only then)
  uplink_mode mode = uplink_mode::synchronous;
  uplink_http http = uplink_http::http1_1;  // "2": cleartext HTTP/2 with prior knowledge
  uint32_t connections_per_amf = 8;  // HTTP/1.1: kept-alive connections per AMF, one request each
  uint32_t streams_per_amf = 100;    // HTTP/2: requests at once on the one connection to an AMF
  uint32_t queue_limit = 4096;       // messages held per association before its reads pause
  uint32_t amf_down_seconds = 5;     // how long an AMF that refused a connection is skipped; the base
                                     // time of an ejection (0: no ejection)
  uint32_t eject_after_failures = 3;  // transport failures in a row that eject an AMF
  uint32_t eject_max_seconds = 300;   // the longest ejection, however often it repeats
  uint32_t stall_seconds = 15;        // /healthz: the oldest held uplink message may wait this long
  uplink_routing routing = uplink_routing::rotation;
  uplink_non_ue non_ue = uplink_non_ue::rotation;  // ue-sticky: "all" unless NON_UE says otherwise
  bool non_ue_given = false;          // NON_UE is in the file
  uint32_t bindings_limit = 1000000;  // ue-sticky: UE bindings kept at most
  uint32_t ng_setup_wait_ms = 2000;   // ue-sticky: a UE message waits this long for its AMF's replayed NG Setup
  uint32_t fan_out_failure_wait_ms = 1000;  // ue-sticky: a fanned-out setup's failure waits this long for a success
  uint32_t engine_threads = 1;        // pipelined: engines, each with its thread, sharing the associations
  bool engine_threads_given = false;  // ENGINE_THREADS is in the file
};

// The names of the settings the group knows, for the misspelt-setting warning.
extern const std::vector<std::string> uplink_setting_names;

// Fills `uplink` from the group `PLUGIN.UPLINK` when `plugin` holds it. false, after logging
// every unusable setting on plugin_app, when one is of the wrong kind or out of its range.
// Warns (log and standard error) when NON_UE = "rotation" is set with ROUTING = "ue-sticky".
bool load_uplink(const libconfig::Setting& plugin, uplink_cfg_s& uplink);

// The summary block of the group (logger `configurations`); nothing when it is absent.
void display_uplink(named_logger& log, const uplink_cfg_s& uplink);

const char* uplink_mode_name(uplink_mode mode);
const char* uplink_http_name(uplink_http http);
const char* uplink_routing_name(uplink_routing routing);
const char* uplink_non_ue_name(uplink_non_ue non_ue);

}  // namespace config
