#include "relay/plugin_app.h"

#include <sys/time.h>

#include <cstdio>
#include <mutex>

#include "process_frame/logger.h"
#include "process_frame/plugin_config.h"
#include "relay/amf_registry.h"
#include "relay/load_report.h"
#include "relay/ue_routing.h"
#include "relay/uplink_socket_reserve.h"
#include "utils/hex_codec.h"
#include "utils/relay_metrics.h"

amf_application::plugin_app plugin_app_inst;

// Opened (truncated) by the relay's main once the configuration names its path, so that
// other programs linking the uplink (tests, tools) never touch the relay's file. A path that
// cannot be opened leaves the stream failed and its lines are dropped.
std::ofstream timestamp_plugin;

namespace {
// The receiver thread writes time stamp lines while the main thread may flush on its way out.
std::mutex timestamp_mutex;

void write_timestamp_line(int64_t time_stamp) {
  std::lock_guard<std::mutex> lock(timestamp_mutex);
  timestamp_plugin << "time_stamp\t" << time_stamp << "\n";
  timestamp_plugin.flush();
}
}  // namespace

void flush_timestamp_file() {
  std::lock_guard<std::mutex> lock(timestamp_mutex);
  timestamp_plugin.flush();
}

void reopen_timestamp_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(timestamp_mutex);
  timestamp_plugin.close();
  timestamp_plugin.clear();
  timestamp_plugin.open(path, std::ios::out | std::ios::trunc);
}

namespace amf_application {

namespace {

int64_t microseconds_since_epoch() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}


}  // namespace

bool prepare_uplink(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t port,
                    const amf_chooser& choose, uplink_request& request) {
  const int64_t time_stamp = microseconds_since_epoch();
  Logger::plugin_sbi().debug("Begining at time %ld", static_cast<long>(time_stamp));
  write_timestamp_line(time_stamp);

  request.counter = next_rotation_counter();
  Logger::plugin_sbi().debug("index %d", static_cast<int>(request.counter));
  std::printf("使用http发送到amf\n");
  Logger::plugin_sbi().debug("receive n2 from gnb then Send N2 message to AMF");

  const int32_t byte_count = bstr_length(message);
  const uint8_t* bytes = bstr_data(message);
  std::string hex_text;
  octet_stream_2_hex_stream(bytes, byte_count, hex_text);
  Logger::sctp().debug("[Assoc ID %d] Sending buffer %p of %d bytes on stream %d,ngapmsg length %d ",
                       static_cast<int>(assoc_id), static_cast<const void*>(bytes), byte_count,
                       static_cast<int>(stream), static_cast<int>(hex_text.size()));

  uplink_route route;
  route.counter = request.counter;
  route.assoc_id = assoc_id;
  route.stream = stream;
  route.bytes = bytes;
  route.length = byte_count < 0 ? 0 : byte_count;
  if (!choose(route, request.address)) {
    relay_metrics.uplink_dropped.add({counters::uplink_drop::no_amf_address});
    Logger::plugin_sbi().warn("No AMF address in the list, dropping the message of %d bytes from association %u, stream %u",
                              byte_count, assoc_id, static_cast<unsigned>(stream));
    return false;
  }
  request.url = amf_uplink_url(request.address, port, assoc_id, stream);
  Logger::plugin_sbi().debug("Send N2 message to AMF , AMF URL %s", request.url.c_str());
  request.body = uplink_body(hex_text);
  Logger::plugin_sbi().debug("Send N2 message to AMF , msg body: \n %s", request.body.c_str());
  return true;
}

namespace {

bool uplink_http2() { return plugin_cfg.uplink.http == config::uplink_http::http2; }

send_outcome outcome_of(exchange_outcome outcome) {
  switch (outcome) {
    case exchange_outcome::answered: return send_outcome::answered;
    case exchange_outcome::refused: return send_outcome::refused;
    case exchange_outcome::timed_out: return send_outcome::timed_out;
    default: return send_outcome::failed;
  }
}

// The message goes where the routing's plan says, to each of its AMFs in turn; a new UE
// whose AMF refused the connection goes on to the next one. Each exchange has its URL, body
// and outcome lines.
void forward_routed(ue_routing& routing, tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t port,
                    const outcome_listener& outcomes) {
  uplink_plan plan;
  std::vector<std::string> list;
  std::optional<slot_weights> weights;
  const amf_chooser by_plan = [&](const uplink_route& route, std::string& address) {
    list = registry.amf_ip_list_copy();
    if (list.empty()) return false;
    weights = current_slot_weights();
    plan = routing.plan(route.assoc_id, route.stream, route.bytes, static_cast<std::size_t>(route.length), list,
                        route.counter, weights);
    if (plan.targets.empty()) return false;
    address = plan.targets.front();
    return true;
  };
  uplink_request request;
  if (!prepare_uplink(message, assoc_id, stream, port, by_plan, request)) return;
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    std::string amf = plan.targets[i];
    std::string url = request.url;
    for (;;) {
      if (amf != request.address) {
        url = amf_uplink_url(amf, port, assoc_id, stream);
        Logger::plugin_sbi().debug("Send N2 message to AMF , AMF URL %s", url.c_str());
        Logger::plugin_sbi().debug("Send N2 message to AMF , msg body: \n %s", request.body.c_str());
      }
      const exchange_result result = put_to_amf(url, request.body, uplink_http2());
      const exchange_outcome outcome = record_outcome(amf, url, result, outcome_lines::uplink, outcomes);
      const auto next = routing.sent(assoc_id, plan, amf, outcome_of(outcome), result.status, list, weights);
      if (!next) break;
      Logger::plugin_sbi().info("AMF %s refused the connection: the new UE of association %u goes to %s", amf.c_str(),
                                assoc_id, next->c_str());
      amf = *next;
      request.address.clear();
    }
  }
}

}  // namespace

std::optional<slot_weights> current_slot_weights() {
  const auto weights = computed_slot_weights();
  if (!weights) return std::nullopt;
  slot_weights out;
  for (int k = 0; k < amf_slot_count; ++k) out.addresses[k] = plugin_cfg.omf_slot_address[k];
  out.weights = *weights;
  return out;
}

void plugin_app::handle_receive(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t, uint16_t) {
  if (uplink_routing != nullptr) {
    forward_routed(*uplink_routing, message, assoc_id, stream, uplink_port, outcomes);
    return;
  }
  uplink_request request;
  const amf_chooser rotation = [](const uplink_route& route, std::string& address) {
    return pick_amf_address(route.counter, address);
  };
  if (!prepare_uplink(message, assoc_id, stream, uplink_port, rotation, request)) return;
  const exchange_result result = put_to_amf(request.url, request.body, uplink_http2());
  record_outcome(request.address, request.url, result, outcome_lines::uplink, outcomes);
}

void octet_stream_2_hex_stream(const uint8_t* bytes, int32_t count, std::string& out) {
  // Nothing readable counts as no bytes.
  out = hex_encode(bytes, bytes == nullptr || count < 0 ? 0 : static_cast<std::size_t>(count));
  std::printf("n1sm buffer: %s\n", out.c_str());
}

}  // namespace amf_application
