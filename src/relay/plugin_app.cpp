#include "relay/plugin_app.h"

#include <curl/curl.h>
#include <sys/time.h>

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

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

exchange_result put_to_amf(const std::string& url, const std::string& body) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return exchange_result{-1, CURLE_FAILED_INIT};

  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no "Expect: 100-continue" round trip

  std::string response;  // collected and dropped: only the status counts
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, amf_uplink_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  use_uplink_socket_reserve(curl);  // still reaches the AMF when descriptors have run out
  if (plugin_cfg.uplink.http == config::uplink_http::http2) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  }

  const CURLcode code = curl_easy_perform(curl);  // the outcome is judged by the HTTP status
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return exchange_result{status, code};
}


void init_curl_once() {
  static std::once_flag done;
  std::call_once(done, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string amf_uplink_url(const std::string& address, uint16_t port, uint32_t assoc_id, uint16_t stream) {
  return "http://" + address + ":" + std::to_string(port) + amf_uplink_path + std::to_string(assoc_id) + "/" +
         std::to_string(stream);
}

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

  nlohmann::json n2_message;
  n2_message["n2_data"] = hex_text;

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
  request.body = n2_message.dump();
  Logger::plugin_sbi().debug("Send N2 message to AMF , msg body: \n %s", request.body.c_str());
  return true;
}

void count_uplink_exchange(const std::string& address, long status, std::chrono::nanoseconds duration) {
  relay_metrics.uplink_duration.observe(duration);
  char code[24];
  std::snprintf(code, sizeof code, "%ld", status);
  relay_metrics.uplink_sent.add({address, code});
}

void log_uplink_outcome(const std::string& url, long status) {
  Logger::plugin_sbi().debug("Send NGAP message to AMF, response from AMF, HTTP Code: %d", static_cast<int>(status));
  if (status == 0) {
    Logger::plugin_sbi().info("Cannot get response when calling %s", url.c_str());
  } else if (status == 200) {
    Logger::plugin_sbi().info("sending successful when calling %s", url.c_str());
  }
}

namespace {

send_outcome outcome_of(const exchange_result& result) {
  if (result.status > 0) return send_outcome::answered;
  if (result.code == CURLE_COULDNT_CONNECT) return send_outcome::refused;
  if (result.code == CURLE_OPERATION_TIMEDOUT) return send_outcome::timed_out;
  return send_outcome::failed;
}

// The message goes where the routing's plan says, to each of its AMFs in turn; a new UE
// whose AMF refused the connection goes on to the next one. Each exchange has its URL, body
// and outcome lines.
void forward_routed(ue_routing& routing, tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t port) {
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
      const exchange_result result = put_to_amf(url, request.body);
      if (result.status >= 0) log_uplink_outcome(url, result.status);
      const auto next = routing.sent(assoc_id, plan, amf, outcome_of(result), result.status, list, weights);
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
    forward_routed(*uplink_routing, message, assoc_id, stream, uplink_port);
    return;
  }
  uplink_request request;
  const amf_chooser rotation = [](const uplink_route& route, std::string& address) {
    return pick_amf_address(route.counter, address);
  };
  if (!prepare_uplink(message, assoc_id, stream, uplink_port, rotation, request)) return;
  const auto exchange_start = std::chrono::steady_clock::now();
  const long status = put_to_amf(request.url, request.body).status;
  if (status < 0) {
    relay_metrics.uplink_dropped.add({counters::uplink_drop::no_transfer_handle});
    return;
  }
  count_uplink_exchange(request.address, status, std::chrono::steady_clock::now() - exchange_start);
  log_uplink_outcome(request.url, status);
}

void octet_stream_2_hex_stream(const uint8_t* bytes, int32_t count, std::string& out) {
  // Nothing readable counts as no bytes.
  out = hex_encode(bytes, bytes == nullptr || count < 0 ? 0 : static_cast<std::size_t>(count));
  std::printf("n1sm buffer: %s\n", out.c_str());
}

size_t callback(char* data, size_t size, size_t count, std::string* destination) {
  destination->append(data, size * count);
  return size * count;
}

}  // namespace amf_application
