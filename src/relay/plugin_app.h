#pragma once
// Uplink forwarding: every NGAP message read from a gNB is PUT as hex text in JSON to the
// next AMF of the rotation. Runs on the SCTP receiver thread, one message at a time.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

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
