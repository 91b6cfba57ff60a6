#include "service_api/api/PluginApiImpl.h"

#include <cctype>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "n2_transport/bstrlib.h"
#include "process_frame/logger.h"
#include "relay/amf_address_match.h"
#include "relay/amf_registry.h"
#include "relay/ue_routing.h"
#include "utils/dynamic_memory_check.h"
#include "utils/hex_string_convert.h"

namespace org::openapitools::server::api {

using Pistache::Http::Code;

PluginApiImpl::PluginApiImpl(std::shared_ptr<Pistache::Rest::Router> router, const plugin_api_objects& objects)
    : PluginApi(std::move(router), objects) {}

void PluginApiImpl::n2_trans_to_gnb(const uint32_t& assoc_id, const uint16_t& stream, TransData& body,
                                    Pistache::Http::ResponseWriter& response) {
  const std::string& text = body.n2_data;
  Logger::plugin_server().info("amf data = (%s-- %dbyte)", text.c_str(), static_cast<int>(text.size()));

  // The text is decoded once, here. A character that is not a hex digit would leave the bytes
  // from there on undefined: nothing is sent rather than a message the AMF did not mean. An
  // odd final character has no partner and is never decoded, so only the complete pairs count.
  const std::size_t byte_count = text.size() / 2;
  std::string bytes(byte_count, '\0');
  uint8_t* decoded = reinterpret_cast<uint8_t*>(bytes.data());
  const std::size_t decoded_count = hex_decode_prefix(text, decoded);
  if (decoded_count < byte_count) {
    const std::size_t bad_at = 2 * decoded_count + (std::isxdigit(static_cast<unsigned char>(text[2 * decoded_count])) ? 1 : 0);
    const std::string reason =
        "n2_data holds a character that is not a hexadecimal digit at position " + std::to_string(bad_at);
    Logger::plugin_server().warn("%s", reason.c_str());
    objects.counts.downlink_failed.add({counters::downlink_failure::bad_request});
    response.send(Code::Bad_Request, reason);
    return;
  }
  echo_decoded_hex(text, decoded, decoded_count);

  // The bytes go to the byte string straight from the decoded block, so a message of any size
  // the request limit admits is delivered whole.
  bstring message = blk2bstr(decoded, static_cast<int32_t>(byte_count));
  if (message == nullptr) throw std::bad_alloc();

  if (objects.downlink != nullptr) {
    objects.downlink->send_downlink(assoc_id, stream, &message);  // logs its own failures
  } else {
    Logger::plugin_server().error("N2 transport not running: message for assoc id (%d), stream (%d) not sent",
                                  static_cast<int>(assoc_id), static_cast<int>(stream));
    objects.counts.downlink_failed.add({counters::downlink_failure::n2_not_running});
  }

  response.send(Code::Ok, "n2 receive \n");
  bdestroy_wrapper(&message);
}

void PluginApiImpl::modify_AmfIP(const std::string& amf_ip_text, const uint32_t& amf_port_value,
                                 Pistache::Http::ResponseWriter& response) {
  objects.registry.change_current_amf(
      amf_ip_text, amf_port_value,
      [](const std::string& old_ip, uint32_t old_port, const std::string& new_ip, uint32_t new_port) {
        Logger::plugin_server().info("old  amf_ip = (%s), amf_port = (%d)", old_ip.c_str(), static_cast<int>(old_port));
        Logger::plugin_server().info("new  amf_ip = (%s), amf_port = (%d)", new_ip.c_str(), static_cast<int>(new_port));
      });
  response.send(Code::Ok, "");
}

void PluginApiImpl::create_AmfIpList(TransData& body, Pistache::Http::ResponseWriter& response) {
  // The body was read whole: its list replaces the registry's in one step. An entry nobody can
  // reach stays, as callers rely on the answer, but not without a word.
  for (const std::string& entry : body.amf_ip_list) {
    if (amf_application::is_address_or_host_name(entry)) continue;
    Logger::plugin_server().warn("AMF list entry \"%s\" is neither an IP address nor a host name: no uplink can reach it",
                                 entry.c_str());
  }
  std::vector<std::string> after = body.amf_ip_list;
  const std::vector<std::string> before = objects.registry.replace_amf_ip_list(std::move(body.amf_ip_list));
  // With UE routing, bindings to AMFs that left go, and AMFs that joined hear of every gNB.
  if (objects.routing != nullptr) objects.routing->list_replaced(before, after);
  response.send(Code::Ok, "{\"status\":\"True\"}");
}

}  // namespace org::openapitools::server::api
