#pragma once
// Uplink forwarding: every NGAP message read from a gNB is PUT as hex text in JSON to the
// next AMF of the rotation. Runs on the SCTP receiver thread, one message at a time.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <curl/curl.h>

#include "n2_transport/bstrlib.h"

namespace amf_application {

constexpr int amf_uplink_port = 8282;
constexpr const char* amf_uplink_path = "/namf-comm/v1/plugin_n2/";
constexpr long amf_uplink_timeout_ms = 10000;

class plugin_app {
 public:
  // The AMFs' port is fixed for the relay; tests give their own AMF simulators' port.
  explicit plugin_app(uint16_t port = amf_uplink_port) : uplink_port(port) {}

  // Reads `message` only (the caller keeps ownership and releases it afterwards).
  void handle_receive(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t in_streams,
                      uint16_t out_streams);

 private:
  uint16_t uplink_port;  // of every AMF of the list
};

// The outcome of one uplink PUT: the HTTP status (0 when no answer came, -1 when no transfer
// could be started) and the client's result code.
struct exchange_result {
  long status = 0;
  CURLcode code = CURLE_OK;
};

// "http://" address ":" port "/namf-comm/v1/plugin_n2/" association "/" stream.
std::string amf_uplink_url(const std::string& address, uint16_t port, uint32_t assoc_id, uint16_t stream);

// One PUT of `body` to `url` with the uplink's headers and time-out. Any thread.
exchange_result put_to_amf(const std::string& url, const std::string& body);

// Lower-case hex text of `count` bytes (two digits per byte) into `out`; echoes it.
void octet_stream_2_hex_stream(const uint8_t* bytes, int32_t count, std::string& out);

// libcurl write callback: appends the received bytes to *destination.
size_t callback(char* data, size_t size, size_t count, std::string* destination);

}  // namespace amf_application

extern amf_application::plugin_app plugin_app_inst;

// One line per uplink message. Closed until reopen_timestamp_file opens it (truncated): the
// relay's main does so once its configuration is read.
extern std::ofstream timestamp_plugin;
void reopen_timestamp_file(const std::string& path);
// Pushes buffered time stamp lines to the file; safe while the receiver thread writes.
void flush_timestamp_file();
