#pragma once
// The service API's operations: the downlink delivery of an NGAP message to a gNB, the
// change of the current AMF address and port, and the answer to an address list replacement.
// Runs on the HTTP worker threads; keeps no state between requests.

#include <cstdint>
#include <memory>
#include <string>

#include "service_api/api/PluginApi.h"

namespace org::openapitools::server::api {

class PluginApiImpl : public PluginApi {
 public:
  PluginApiImpl(std::shared_ptr<Pistache::Rest::Router> router, const plugin_api_objects& objects);
  ~PluginApiImpl() override = default;

  // Decodes the hex text and sends the bytes on the association and stream; answers 200
  // "n2 receive \n" whatever the send's result, and 400 (sending nothing) when the text holds
  // a character that is not a hexadecimal digit.
  void n2_trans_to_gnb(const uint32_t& assoc_id, const uint16_t& stream, TransData& body,
                       Pistache::Http::ResponseWriter& response) override;
  void modify_AmfIP(const std::string& amf_ip, const uint32_t& amf_port,
                    Pistache::Http::ResponseWriter& response) override;
  void create_AmfIpList(TransData& body, Pistache::Http::ResponseWriter& response) override;
};

}  // namespace org::openapitools::server::api
