#pragma once
// Uplink forwarding: every NGAP message read from a gNB is PUT as hex text in JSON to the
// next AMF of the rotation. Runs on the SCTP receiver thread, one message at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "n2_transport/bstrlib.h"
#include "relay/amf_picker.h"
#include "relay/amf_registry.h"
#include "relay/new_ue_choice.h"
#include "relay/timestamp_file.h"
#include "relay/uplink_exchange.h"

namespace amf_application {

class ue_routing;

// What the uplink engines work with, handed in by main.
struct uplink_links {
  amf_registry* registry = nullptr;      // the rotation and the AMF list
  timestamp_file* timestamps = nullptr;  // one line per message
  ue_routing* routing = nullptr;         // ROUTING = "ue-sticky": the pool routing; none otherwise
  relay_counters* counts = nullptr;      // the relay's series; always given
  load_report_settings slots;            // the load-report slots, for the weights of new UEs
  bool http2 = false;                    // the uplink speaks HTTP/2 with prior knowledge
  const uplink_tls* tls = nullptr;       // PLUGIN.UPLINK.TLS: https to the AMFs; none: cleartext
};

// The part of an uplink exchange that both engines share, as prepared on the receiver thread.
struct uplink_request {
  int64_t counter = 0;  // the rotation counter taken for the message
  int64_t time_stamp = 0;  // when it reached the uplink: microseconds since the epoch
  std::string address;  // the AMF chosen
  std::string url;
  std::string body;     // {"n2_data":"<hex text>"}
};

// Picks the AMF address for a message; false when there is none.
using amf_chooser = std::function<bool(const uplink_route& route, std::string& address)>;

// The steps of a message before its AMF is chosen, with their lines, in order: the time stamp,
// the rotation counter, the output lines and the hex text; the body is made (its line is
// written with the URL's). The route's bytes are the message's.
uplink_route begin_uplink(const uplink_links& links, tagbstring* message, uint32_t assoc_id, uint16_t stream, uplink_request& request);
// The lines of the AMF chosen: the URL and the body.
void log_uplink_target(const std::string& url, const std::string& body);
// A message for which there is no AMF: the warning line and the count.
void drop_for_no_amf(relay_counters& counts, int32_t byte_count, uint32_t assoc_id, uint16_t stream);
// A message that every AMF it could go to turned away before it went out: the error line and the count.
void drop_for_every_amf_refused(relay_counters& counts, uint32_t assoc_id, uint16_t stream);

// The steps of a message before its exchange, with their lines, in order: the time stamp, the
// rotation counter, the output lines, the hex text, the AMF and the URL and body lines. false
// (after the warning line) when `choose` finds no AMF: the message is dropped.
bool prepare_uplink(const uplink_links& links, tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t port,
                    const amf_chooser& choose, uplink_request& request);

// The load-report slots' weights for new UEs once a complete round computed them, else none.
std::optional<slot_weights> current_slot_weights(const uplink_links& links);

class plugin_app {
 public:
  // The AMFs' port is fixed for the relay; tests give their own AMF simulators' port.
  explicit plugin_app(uint16_t port = amf_uplink_port, long timeout_ms = amf_uplink_timeout_ms)
      : uplink_port(port), timeout_ms(timeout_ms) {}
  // The objects it works with; before the first message.
  void connect(const uplink_links& given);
  // Told of every exchange's outcome (AMF ejection with UE routing); none by default.
  void set_outcome_listener(outcome_listener listener) { outcomes = std::move(listener); }

  // Reads `message` only (the caller keeps ownership and releases it afterwards).
  void handle_receive(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t in_streams,
                      uint16_t out_streams);

 private:
  uint16_t uplink_port;  // of every AMF of the list
  long timeout_ms;       // of each exchange
  outcome_listener outcomes;
  uplink_links links;
  // With TLS: the one transfer handle of every exchange, so that its connections to the AMFs
  // (and their TLS sessions) are kept between messages; none in cleartext, where each message
  // has its own connection as it always had. Receiver thread only.
  std::shared_ptr<CURL> kept_transfer;
};

// Lower-case hex text of `count` bytes (two digits per byte) into `out`; echoes it.
void octet_stream_2_hex_stream(const uint8_t* bytes, int32_t count, std::string& out);

}  // namespace amf_application

extern amf_application::plugin_app plugin_app_inst;
