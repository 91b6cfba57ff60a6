#pragma once
// The service API's route table and request handlers. A handler reads its typed path
// parameters first (a parameter that does not convert leaves the handler with "Bad lexical
// cast", which the HTTP layer answers with 500), then runs the rest in a guarded section that
// maps exceptions to answers in one fixed order. Handlers run on the HTTP worker threads.

#include <cstdint>
#include <memory>
#include <string>

#include <pistache/http.h>
#include <pistache/router.h>

#include "service_api/api_objects.h"
#include "service_api/model/TransData.h"

namespace org::openapitools::server::api {

constexpr const char* api_base_path = "/nplugin-dr/v1";

using org::openapitools::server::model::TransData;

class PluginApi {
 public:
  PluginApi(std::shared_ptr<Pistache::Rest::Router> router, const plugin_api_objects& objects);
  virtual ~PluginApi() = default;

  // Registers the four routes; called once, before the server serves.
  void init();

  // Each operation answers the request through `response`.
  virtual void n2_trans_to_gnb(const uint32_t& assoc_id, const uint16_t& stream, TransData& body,
                               Pistache::Http::ResponseWriter& response) = 0;
  virtual void modify_AmfIP(const std::string& amf_ip, const uint32_t& amf_port,
                            Pistache::Http::ResponseWriter& response) = 0;
  virtual void create_AmfIpList(TransData& body, Pistache::Http::ResponseWriter& response) = 0;

 protected:
  std::string base_path;
  std::shared_ptr<Pistache::Rest::Router> router;
  const plugin_api_objects objects;

 private:
  void setupRoutes();

  void algorithm_omf_handler(const Pistache::Rest::Request& request, Pistache::Http::ResponseWriter response);
  void N2_trans_handler(const Pistache::Rest::Request& request, Pistache::Http::ResponseWriter response);
  void modify_AmfIP_handler(const Pistache::Rest::Request& request, Pistache::Http::ResponseWriter response);
  void create_AmfIpList_handler(const Pistache::Rest::Request& request, Pistache::Http::ResponseWriter response);
};

}  // namespace org::openapitools::server::api
