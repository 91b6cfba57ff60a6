#pragma once
// One uplink exchange with an AMF, the same for every sender of the relay (the synchronous
// uplink, the pipelined one and the copy sender): the request's URL and body, the transfer's
// options, what an outcome means, and record_outcome, the one place where an exchange's
// outcome is logged, counted and told to whatever chooses the AMFs.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relay/relay_counters.h"

namespace amf_application {

constexpr int amf_uplink_port = 8282;
constexpr const char* amf_uplink_path = "/namf-comm/v1/plugin_n2/";
constexpr long amf_uplink_timeout_ms = 10000;
// Connections a kept transfer handle holds open at once, one per AMF of a rotation.
constexpr std::size_t kept_connections = 64;

// curl_global_init is not thread-safe, so it runs once for the whole process.
void init_curl_once();

class uplink_tls;

// http://, or https:// with the uplink's TLS.
std::string amf_uplink_url(const std::string& address, uint16_t port, uint32_t assoc_id, uint16_t stream,
                           bool https = false);

// {"n2_data":"<hex text>"}, written compactly.
std::string uplink_body(const std::string& hex_text);

// The headers of every exchange, in order: "content-type: application/json" and "Expect:"
// (no 100-continue round trip). Null when out of memory; freed with curl_slist_free_all.
struct curl_slist* uplink_headers();

// A body handed to libcurl piece by piece: the sender learns whether any of it went out, and
// libcurl, which cannot rewind it, can never send it a second time.
struct body_source {
  const std::string* body = nullptr;
  std::size_t sent = 0;  // bytes handed to libcurl so far
};

struct exchange_options {
  std::string url;
  const std::string* body = nullptr;
  struct curl_slist* headers = nullptr;  // from uplink_headers(); outlives the transfer
  long timeout_ms = amf_uplink_timeout_ms;
  body_source* source = nullptr;   // null: the body goes as post fields
  std::string* response = nullptr;  // null: the answer's body is discarded
  const uplink_tls* tls = nullptr;  // null: cleartext
};

// The options of an uplink PUT, in the order the synchronous uplink has always set them, with
// CURLOPT_NOSIGNAL (the process ignores SIGPIPE already; without it libcurl installs and
// removes handlers around every transfer). Both URL and body must outlive the transfer.
void set_exchange_options(CURL* easy, const exchange_options& options);

// The limits of a multi handle that carries uplink exchanges: HTTP/2 multiplexes at most
// `per_amf` streams on one connection per AMF; HTTP/1.1 opens at most `per_amf` connections per
// AMF, one exchange on each at a time.
void set_multi_limits(CURLM* multi, bool http2, long per_amf);

// libcurl's cache of idle connections must hold every AMF's, or it closes some between
// exchanges and the next exchange has to open one again: one per AMF under HTTP/2,
// `connections_per_amf` under HTTP/1.1.
void keep_idle_connections(CURLM* multi, bool http2, std::size_t connections_per_amf, std::size_t amf_count);

// A transfer handle from `idle` when there is one, else a new one (nullptr: out of memory).
CURL* take_transfer(std::vector<CURL*>& idle);

// Ends a multi handle with everything it carries: the transfers still in it, the idle ones
// and the headers they shared.
void close_transfers(CURLM* multi, const std::vector<CURL*>& running, std::vector<CURL*>& idle, curl_slist* headers);

// The protocol of one transfer on such a multi handle. This libcurl sets up a second HTTP/2
// session on a kept connection that it opened with prior knowledge, which fails the exchange.
// So only a transfer that opens the AMF's connection asks for prior knowledge; one that
// `joins` it asks for HTTP/2 plainly, which makes libcurl take the open connection, and is
// kept from opening one of its own (which would start with HTTP/1.1): it sets
// *wanted_new_connection instead, and the caller sends it again as an opener once the
// transfer ends. HTTP/1.1 transfers connect through the uplink's socket reserve.
// Over TLS, HTTP/2 is asked for by ALPN, which has no such second session.
void set_transfer_protocol(CURL* easy, bool http2, bool joins, bool* wanted_new_connection, bool tls = false);

// What came of one transfer.
struct exchange_result {
  long status = 0;             // HTTP status; 0: no answer
  CURLcode code = CURLE_OK;
  bool request_went_out = true;  // any of the request was handed to the connection
  std::chrono::nanoseconds duration{0};
  // The request went out, but the AMF's HTTP/2 layer said it did not process it: a GOAWAY
  // whose last stream is below the request's, or REFUSED_STREAM on the connection it opened.
  bool turned_away = false;
};

// The result of a transfer that has ended: status, duration, whether the request went out
// (bytes of the request sent, or of the body when `source` gave it) and whether it was turned away.
exchange_result read_result(CURL* easy, CURLcode code, const body_source* source);

enum class exchange_outcome {
  answered,       // an HTTP answer came, whatever its status
  refused,        // the connection was refused: nothing was sent
  not_connected,  // no connection was made for another reason: nothing was sent
  not_sent,       // the connection failed before any of the request went out, or the AMF
                  // turned the request away unprocessed
  timed_out,      // sent, and no answer within the time-out
  failed,         // sent, and the connection failed before an answer (reset, framing error)
  not_started,    // no transfer could be made here (out of memory): the AMF is not at fault
};

exchange_outcome classify(const exchange_result& result);
const char* outcome_name(exchange_outcome outcome);
// No AMF can have taken the message: another may.
bool nothing_sent(exchange_outcome outcome);
// The AMF or the way to it failed: what ejects an AMF.
bool is_transport_failure(exchange_outcome outcome);

// Told of every exchange's outcome.
using outcome_listener = std::function<void(const std::string& amf, exchange_outcome outcome)>;

// Which lines an exchange's outcome writes.
enum class outcome_lines {
  uplink,  // the uplink's: the status line, then "Cannot get response when calling" (0) or
           // "sending successful when calling" (200)
  retry,   // nothing went out and another AMF takes the message: "Cannot connect when calling"
  quiet,   // the caller writes its own
};

// The uplink's outcome lines for `status`: the status line, then "Cannot get response when
// calling" (0) or "sending successful when calling" (200).
void log_outcome_lines(const std::string& url, long status);

// Logs the exchange's lines, counts it once in plugin_uplink_sent_total{amf,code} and the
// duration histogram (a transfer that could not start is not an exchange: it is neither), and
// tells `listener` (may be empty). Any thread. Returns the outcome.
exchange_outcome record_outcome(relay_counters& counts, const std::string& amf, const std::string& url, const exchange_result& result,
                                outcome_lines lines, const outcome_listener& listener);

// libcurl write callback: appends the received bytes to *destination.
size_t callback(char* data, size_t size, size_t count, std::string* destination);

// One blocking PUT of `body` to `url` with the uplink's headers, options and time-out; status
// -1 when no transfer could be made. Any thread. On a new transfer handle, and so a new
// connection, unless `kept` is given: then on that handle, whose connections stay open between
// calls (one thread at a time), the body refusing to be sent a second time.
exchange_result put_to_amf(const std::string& url, const std::string& body, bool http2 = false,
                           long timeout_ms = amf_uplink_timeout_ms, const uplink_tls* tls = nullptr,
                           CURL* kept = nullptr);

}  // namespace amf_application
