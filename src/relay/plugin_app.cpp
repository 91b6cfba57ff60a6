#include "relay/plugin_app.h"

amf_application::plugin_app plugin_app_inst;
std::ofstream timestamp_plugin;

void reopen_timestamp_file(const std::string&) {}

namespace amf_application {
void plugin_app::handle_receive(tagbstring*, uint32_t, uint16_t, uint16_t, uint16_t) {}
void octet_stream_2_hex_stream(const uint8_t*, int32_t, std::string& out) { out.clear(); }
size_t callback(char*, size_t size, size_t count, std::string*) { return size * count; }
}  // namespace amf_application
