/*
 * Takes each gNB message from its raw bytes to a finished exchange with an AMF, blocking the
 * calling thread until then. begin_uplink stamps the message, takes a rotation counter and builds
 * the body, whichever path follows. Without routing, prepare_uplink then picks one AMF by that
 * counter and handle_receive makes one PUT. With routing, forward_routed loops over plan, PUT and
 * report until the message is sent, handed off or dropped. connect has to come first, since it
 * supplies the links that both paths use.
 */
#include "relay/plugin_app.h"

#include <sys/time.h>

#include <cstdio>
#include <stdexcept>

#include "process_frame/logger.h"
#include "relay/amf_registry.h"
#include "relay/load_report.h"
#include "relay/ue_routing.h"
#include "relay/uplink_socket_reserve.h"
#include "utils/hex_codec.h"

amf_application::plugin_app plugin_app_inst;

namespace amf_application {

namespace {

int64_t microseconds_since_epoch() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // tv_sec is narrower.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}


}  // namespace

void plugin_app::connect(const uplink_links& given) {
  // Checked before links is assigned, so a rejected set leaves the previous links in place; the
  // code below dereferences counts without testing it.
  if (given.counts == nullptr) throw std::invalid_argument("the uplink needs the relay's counter set");
  links = given;
  if (links.tls != nullptr) {
    init_curl_once();
    kept_transfer.reset(curl_easy_init(), curl_easy_cleanup);
    if (!kept_transfer) Logger::plugin_sbi().warn("Cannot make the uplink's kept transfer: every message opens a connection");
  }
}

// The counter is taken before an AMF is known, so a message that is dropped later still uses up
// one step of the rotation. The returned route points into the bytes of `message`, which must
// outlive it.
uplink_route begin_uplink(const uplink_links& links, tagbstring* message, uint32_t assoc_id, uint16_t stream,
                          uplink_request& request) {
  const int64_t time_stamp = microseconds_since_epoch();
  Logger::plugin_sbi().debug("Begining at time %ld", static_cast<long>(time_stamp));
  links.timestamps->write_line(time_stamp);
  request.time_stamp = time_stamp;

  request.counter = links.registry->next_rotation_counter();
  Logger::plugin_sbi().debug("index %d", static_cast<int>(request.counter));
  std::printf("使用http发送到amf\n");
  Logger::plugin_sbi().debug("receive n2 from gnb then Send N2 message to AMF");

  const int32_t byte_count = bstr_length(message);
  const uint8_t* bytes = bstr_data(message);
  std::string hex_text;
  octet_stream_2_hex_stream(bytes, byte_count, hex_text);
  // The last number logged is the length of the hex text, two characters per byte: 40 for a
  // message of 20 bytes.
  Logger::sctp().debug("[Assoc ID %d] Sending buffer %p of %d bytes on stream %d,ngapmsg length %d ",
                       static_cast<int>(assoc_id), static_cast<const void*>(bytes), byte_count,
                       static_cast<int>(stream), static_cast<int>(hex_text.size()));
  request.body = uplink_body(hex_text);

  uplink_route route;
  route.counter = request.counter;
  route.assoc_id = assoc_id;
  route.stream = stream;
  route.bytes = bytes;
  // A negative length becomes 0 here because forward_routed casts it to size_t, where -1 would
  // turn into a huge count.
  route.length = byte_count < 0 ? 0 : byte_count;
  return route;
}

void log_uplink_target(const std::string& url, const std::string& body) {
  Logger::plugin_sbi().debug("Send N2 message to AMF , AMF URL %s", url.c_str());
  Logger::plugin_sbi().debug("Send N2 message to AMF , msg body: \n %s", body.c_str());
}

void drop_for_no_amf(relay_counters& counts, int32_t byte_count, uint32_t assoc_id, uint16_t stream) {
  counts.uplink_dropped.add({counters::uplink_drop::no_amf_address});
  Logger::plugin_sbi().warn("No AMF address in the list, dropping the message of %d bytes from association %u, stream %u",
                            byte_count, assoc_id, static_cast<unsigned>(stream));
}

void drop_for_every_amf_refused(relay_counters& counts, uint32_t assoc_id, uint16_t stream) {
  Logger::plugin_sbi().error("No AMF took the uplink message of association %u, stream %u: dropped", assoc_id,
                             static_cast<unsigned>(stream));
  counts.uplink_dropped.add({counters::uplink_drop::every_amf_refused});
}

// The URL is built only after `choose` has filled in the address. On false, the counter, time
// stamp and body of `request` are already set but its URL is not.
bool prepare_uplink(const uplink_links& links, tagbstring* message, uint32_t assoc_id, uint16_t stream,
                    uint16_t port, const amf_chooser& choose, uplink_request& request) {
  const uplink_route route = begin_uplink(links, message, assoc_id, stream, request);
  if (!choose(route, request.address)) {
    drop_for_no_amf(*links.counts, bstr_length(message), assoc_id, stream);
    return false;
  }
  request.url = amf_uplink_url(request.address, port, assoc_id, stream, links.tls != nullptr);
  log_uplink_target(request.url, request.body);
  return true;
}

namespace {

// The message goes where the routing's plan says. A new UE whose AMF refused the connection
// goes on to the next one; a UE message waits (here, on the receiver thread, bounded) for an
// AMF to answer the association's NG Setup; a message for every AMF goes as copies beside.
void forward_routed(const uplink_links& links, ue_routing& routing, tagbstring* message, uint32_t assoc_id,
                    uint16_t stream, uint16_t port, long timeout_ms, const outcome_listener& outcomes, CURL* kept) {
  uplink_request request;
  const uplink_route route = begin_uplink(links, message, assoc_id, stream, request);
  plan_inputs in;
  // The list and the weights are read once per message, so every retry below plans from the same
  // snapshot.
  in.list = links.registry->amf_ip_list_copy();
  in.weights = current_slot_weights(links);
  in.rotation = [&](const std::vector<std::string>& list, std::string& amf) {
    // Counter 7 with three AMFs gives index 1. The unsigned cast keeps the index in range for a
    // negative counter; the list must not be empty.
    amf = list[static_cast<uint64_t>(request.counter) % list.size()];
    return choice_verdict::go;
  };
  std::string refused_by;
  for (;;) {
    const uplink_plan plan =
        routing.plan(assoc_id, stream, route.bytes, static_cast<std::size_t>(route.length), in);
    // A wait that names no AMF to wait for does not loop: it falls through to the drop below, as
    // its verdict is not go.
    if (plan.verdict == choice_verdict::wait && !plan.waits_for.empty()) {
      routing.wait_for_ng_setup(assoc_id, plan.waits_for);  // each wait settles that AMF's state
      continue;
    }
    if (plan.verdict == choice_verdict::handed_off) return;
    if (plan.verdict != choice_verdict::go) {
      // An empty refused_by means that no AMF was tried for this message, which decides the reason
      // it is counted under.
      if (refused_by.empty()) {
        drop_for_no_amf(*links.counts, route.length, assoc_id, stream);
      } else {
        drop_for_every_amf_refused(*links.counts, assoc_id, stream);
      }
      return;
    }
    const std::string& amf = plan.targets.front();
    if (!refused_by.empty()) {
      Logger::plugin_sbi().info("AMF %s refused the connection: the new UE of association %u goes to %s",
                                refused_by.c_str(), assoc_id, amf.c_str());
    }
    const std::string url = amf_uplink_url(amf, port, assoc_id, stream, links.tls != nullptr);
    log_uplink_target(url, request.body);
    const exchange_result result = put_to_amf(url, request.body, links.http2, timeout_ms, links.tls, kept);
    const exchange_outcome outcome = record_outcome(*links.counts, amf, url, result, outcome_lines::uplink, outcomes);
    // The routing hears of the outcome before the retry is decided, so the next plan is made with
    // this result already reported.
    routing.sent(assoc_id, plan, amf, outcome);
    // Another AMF is tried only if nothing went out, so a message that may have arrived is not
    // sent twice. A transfer that could not start ends the loop too, as does any route other than
    // a new choice.
    if (!nothing_sent(outcome) || outcome == exchange_outcome::not_started || plan.route != route_kind::choice) return;
    in.excluded.push_back(amf);
    // Copied, because `amf` refers into the plan, which ends with this pass.
    refused_by = amf;
  }
}

}  // namespace

std::optional<slot_weights> current_slot_weights(const uplink_links& links) {
  const auto weights = links.registry->computed_slot_weights();
  if (!weights) return std::nullopt;
  slot_weights out;
  out.addresses = links.slots.slot_addresses;
  out.weights = *weights;
  return out;
}

void plugin_app::handle_receive(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t, uint16_t) {
  // Both pointers are null until connect has run. Such a message gets a log line but no count, as
  // the counter set may be missing as well.
  if (links.registry == nullptr || links.timestamps == nullptr) {
    Logger::plugin_sbi().error("The uplink is not connected to its registry: message of association %u dropped",
                               assoc_id);
    return;
  }
  if (links.routing != nullptr) {
    forward_routed(links, *links.routing, message, assoc_id, stream, uplink_port, timeout_ms, outcomes,
                   kept_transfer.get());
    return;
  }
  uplink_request request;
  amf_registry& registry = *links.registry;
  // Uses the counter that begin_uplink took and logged, so the pick belongs to that logged index.
  const amf_chooser rotation = [&registry](const uplink_route& route, std::string& address) {
    return registry.pick_amf_address(route.counter, address);
  };
  if (!prepare_uplink(links, message, assoc_id, stream, uplink_port, rotation, request)) return;
  // One attempt only: on this path a refused connection is recorded and the message is not offered
  // to another AMF.
  const exchange_result result = put_to_amf(request.url, request.body, links.http2, timeout_ms, links.tls, kept_transfer.get());
  record_outcome(*links.counts, request.address, request.url, result, outcome_lines::uplink, outcomes);
}

// Replaces what `out` held; the bytes 0x0a 0xff give "0aff".
void octet_stream_2_hex_stream(const uint8_t* bytes, int32_t count, std::string& out) {
  // Nothing readable counts as no bytes.
  out = hex_encode(bytes, bytes == nullptr || count < 0 ? 0 : static_cast<std::size_t>(count));
  std::printf("n1sm buffer: %s\n", out.c_str());
}

}  // namespace amf_application
