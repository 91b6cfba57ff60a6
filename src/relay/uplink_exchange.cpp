#include "relay/uplink_exchange.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "process_frame/logger.h"
#include "relay/uplink_socket_reserve.h"
#include "relay/uplink_tls.h"
#include "relay/relay_counters.h"
#include "utils/ip_address.h"

namespace amf_application {

namespace {

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

size_t read_source(char* buffer, size_t size, size_t count, void* data) {
  auto* source = static_cast<body_source*>(data);
  const std::size_t n = std::min(size * count, source->body->size() - source->sent);
  std::memcpy(buffer, source->body->data() + source->sent, n);
  source->sent += n;
  return n;
}

// libcurl sends a request again only after rewinding its body, which is refused: an exchange
// that failed after its request went out must never reach an AMF twice.
int refuse_rewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// What this libcurl (7.88) shows when an AMF's HTTP/2 layer turns a request away unprocessed:
// - a GOAWAY whose last stream is below the request's ends it with CURLE_HTTP2 (one that
//   covers the request ends it with CURLE_PARTIAL_FILE: it may have been processed);
// - REFUSED_STREAM makes libcurl send the request again on a new connection, which fails at
//   refuse_rewind with CURLE_SEND_FAIL_REWIND after that second connect. libcurl also sends a
//   request again when a kept-alive connection it reused dies before any answer, after the
//   request may have been processed; then the transfer opened only the retry's connection.
// A stream refused on a joined HTTP/2 connection shows just as that connection failing
// does, so it cannot be told apart and stays a failure.
bool turned_away(CURL* easy, CURLcode code) {
  if (code == CURLE_HTTP2) return true;
  if (code != CURLE_SEND_FAIL_REWIND) return false;
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  return connects >= 2;
}

curl_socket_t refuse_new_socket(void* wanted_new_connection, curlsocktype, struct curl_sockaddr*) {
  *static_cast<bool*>(wanted_new_connection) = true;
  return CURL_SOCKET_BAD;
}

}  // namespace

void set_multi_limits(CURLM* multi, bool http2, long per_amf) {
  if (http2) {
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, per_amf);
  } else {
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, per_amf);
  }
}

void keep_idle_connections(CURLM* multi, bool http2, std::size_t connections_per_amf, std::size_t amf_count) {
  const std::size_t per_amf = http2 ? 1 : connections_per_amf;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(per_amf * amf_count));
}

CURL* take_transfer(std::vector<CURL*>& idle) {
  if (idle.empty()) return curl_easy_init();
  CURL* easy = idle.back();
  idle.pop_back();
  return easy;
}

void close_transfers(CURLM* multi, const std::vector<CURL*>& running, std::vector<CURL*>& idle, curl_slist* headers) {
  for (CURL* easy : running) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  for (CURL* easy : idle) curl_easy_cleanup(easy);
  idle.clear();
  if (multi != nullptr) curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}

void set_transfer_protocol(CURL* easy, bool http2, bool joins, bool* wanted_new_connection, bool tls) {
  *wanted_new_connection = false;
  if (http2) {
    const long opener = tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, joins ? static_cast<long>(CURL_HTTP_VERSION_2_0) : opener);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, joins ? refuse_new_socket : nullptr);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, wanted_new_connection);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    use_uplink_socket_reserve(easy);  // still reaches the AMF when descriptors have run out
  }
}

void init_curl_once() {
  static std::once_flag done;
  std::call_once(done, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string amf_uplink_url(const std::string& address, uint16_t port, uint32_t assoc_id, uint16_t stream,
                           bool https) {
  // An IPv6 literal, given with or without brackets, is bracketed in the URL and so in the Host
  // header; a host name goes as it is.
  const std::optional<IpAddress> literal = IpAddress::parse(address);
  return (https ? "https://" : "http://") + (literal ? literal->url_host() : address) + ":" + std::to_string(port) + amf_uplink_path + std::to_string(assoc_id) + "/" +
         std::to_string(stream);
}

std::string uplink_body(const std::string& hex_text) {
  nlohmann::json n2_message;
  n2_message["n2_data"] = hex_text;
  return n2_message.dump();
}

struct curl_slist* uplink_headers() {
  struct curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  if (headers == nullptr) return nullptr;
  struct curl_slist* both = curl_slist_append(headers, "Expect:");
  if (both == nullptr) curl_slist_free_all(headers);
  return both;
}

void set_exchange_options(CURL* easy, const exchange_options& options) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, options.headers);
  curl_easy_setopt(easy, CURLOPT_URL, options.url.c_str());
  if (options.source == nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  if (options.response != nullptr) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, options.response);
  } else {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  }
  if (options.source == nullptr) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, options.body->c_str());
  } else {
    options.source->body = options.body;
    options.source->sent = 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_source);
    curl_easy_setopt(easy, CURLOPT_READDATA, options.source);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, refuse_rewind);
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (options.tls != nullptr) options.tls->apply(easy);
}

exchange_result read_result(CURL* easy, CURLcode code, const body_source* source) {
  exchange_result result;
  result.code = code;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl_off_t total_us = 0;
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total_us);
  result.duration = std::chrono::microseconds(total_us);
  if (source != nullptr) {
    result.request_went_out = source->sent > 0;
  } else {
    long request_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    result.request_went_out = request_bytes > 0;
  }
  result.turned_away = result.status == 0 && result.request_went_out && turned_away(easy, code);
  return result;
}

exchange_outcome classify(const exchange_result& result) {
  if (result.status > 0) return exchange_outcome::answered;
  if (result.status < 0 || result.code == CURLE_FAILED_INIT || result.code == CURLE_OUT_OF_MEMORY) {
    return exchange_outcome::not_started;
  }
  if (!result.request_went_out || result.turned_away) {
    if (result.code == CURLE_COULDNT_CONNECT) return exchange_outcome::refused;
    if (result.code == CURLE_COULDNT_RESOLVE_HOST) return exchange_outcome::not_connected;
    return exchange_outcome::not_sent;
  }
  if (result.code == CURLE_OPERATION_TIMEDOUT) return exchange_outcome::timed_out;
  return exchange_outcome::failed;
}

const char* outcome_name(exchange_outcome outcome) {
  switch (outcome) {
    case exchange_outcome::answered: return "answered";
    case exchange_outcome::refused: return "refused";
    case exchange_outcome::not_connected: return "not connected";
    case exchange_outcome::not_sent: return "not sent";
    case exchange_outcome::timed_out: return "timed out";
    case exchange_outcome::failed: return "failed";
    case exchange_outcome::not_started: return "not started";
  }
  return "unknown";
}

bool nothing_sent(exchange_outcome outcome) {
  return outcome == exchange_outcome::refused || outcome == exchange_outcome::not_connected ||
         outcome == exchange_outcome::not_sent || outcome == exchange_outcome::not_started;
}

bool is_transport_failure(exchange_outcome outcome) {
  return outcome != exchange_outcome::answered && outcome != exchange_outcome::not_started;
}

void log_outcome_lines(const std::string& url, long status) {
  Logger::plugin_sbi().debug("Send NGAP message to AMF, response from AMF, HTTP Code: %d", static_cast<int>(status));
  if (status == 0) {
    Logger::plugin_sbi().info("Cannot get response when calling %s", url.c_str());
  } else if (status == 200) {
    Logger::plugin_sbi().info("sending successful when calling %s", url.c_str());
  }
}

exchange_outcome record_outcome(relay_counters& counts, const std::string& amf, const std::string& url, const exchange_result& result,
                                outcome_lines lines, const outcome_listener& listener) {
  const exchange_outcome outcome = classify(result);
  if (outcome == exchange_outcome::not_started) {
    counts.uplink_dropped.add({counters::uplink_drop::no_transfer_handle});
  } else {
    counts.uplink_duration.observe(result.duration);
    char code[24];
    std::snprintf(code, sizeof code, "%ld", result.status);
    counts.uplink_sent.add({amf, code});
  }
  if (lines == outcome_lines::uplink && outcome != exchange_outcome::not_started) {
    log_outcome_lines(url, result.status);
  } else if (lines == outcome_lines::retry) {
    Logger::plugin_sbi().info("Cannot connect when calling %s: %s", url.c_str(), curl_easy_strerror(result.code));
  }
  if (listener) listener(amf, outcome);
  return outcome;
}

exchange_result put_to_amf(const std::string& url, const std::string& body, bool http2, long timeout_ms,
                           const uplink_tls* tls, CURL* kept) {
  init_curl_once();
  CURL* curl = kept != nullptr ? kept : curl_easy_init();
  if (curl == nullptr) return exchange_result{-1, CURLE_FAILED_INIT, false, {}};
  if (kept != nullptr) curl_easy_reset(kept);  // its connections and TLS sessions stay
  struct curl_slist* headers = uplink_headers();
  if (headers == nullptr) {
    if (kept == nullptr) curl_easy_cleanup(curl);
    return exchange_result{-1, CURLE_OUT_OF_MEMORY, false, {}};
  }
  // A kept connection the AMF closed meanwhile must not carry the body a second time.
  body_source source;
  std::string response;  // collected and dropped: only the status counts
  exchange_options options;
  options.url = url;
  options.body = &body;
  options.headers = headers;
  options.timeout_ms = timeout_ms;
  options.response = &response;
  options.tls = tls;
  if (kept != nullptr) options.source = &source;
  set_exchange_options(curl, options);
  if (kept != nullptr) curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, static_cast<long>(kept_connections));
  use_uplink_socket_reserve(curl);  // still reaches the AMF when descriptors have run out
  if (http2) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     static_cast<long>(tls != nullptr ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  }
  const CURLcode code = curl_easy_perform(curl);  // the outcome is judged by the HTTP status
  const exchange_result result = read_result(curl, code, kept != nullptr ? &source : nullptr);
  curl_slist_free_all(headers);
  if (kept == nullptr) curl_easy_cleanup(curl);
  return result;
}

size_t callback(char* data, size_t size, size_t count, std::string* destination) {
  destination->append(data, size * count);
  return size * count;
}

}  // namespace amf_application
