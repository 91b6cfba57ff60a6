#include "service_api/api/PluginApi.h"

#include <cstdio>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_frame/logger.h"
#include "relay/amf_address_match.h"
#include "relay/load_report.h"
#include "relay/ue_routing.h"
#include "service_api/api/cluster_routes.h"
#include "utils/hex_codec.h"
#include "utils/ip_address.h"

namespace org::openapitools::server::api {

using Pistache::Http::Code;
using Pistache::Http::ResponseWriter;

namespace {

// Runs `steps` and answers what escapes it: JSON errors 400, HTTP errors their own code,
// other standard exceptions 500, always with the exception's text and no content type.
template <typename Steps>
void run_guarded(ResponseWriter& response, Steps steps) {
  try {
    steps();
  } catch (const nlohmann::json::exception& e) {
    response.send(Code::Bad_Request, e.what());
  } catch (const Pistache::Http::HttpError& e) {
    response.send(static_cast<Code>(e.code()), e.what());
  } catch (const std::exception& e) {
    response.send(Code::Internal_Server_Error, e.what());
  }
}

// Strict: exceptions on, no comments, nothing but white space after the value.
TransData read_body(const std::string& text) {
  const nlohmann::json value = nlohmann::json::parse(text);
  TransData body;
  from_json(value, body);
  return body;
}

// With UE routing, an AMF's downlink teaches bindings, and a duplicate answer to a request
// that went to every AMF stops here. Text that is not hex goes on to be refused as usual.
bool downlink_goes_on(const plugin_api_objects& objects, uint32_t assoc_id, uint16_t stream, const std::string& text,
                      const std::string& peer) {
  amf_application::ue_routing* routing = objects.routing;
  if (routing == nullptr) return true;
  std::string bytes;  // an odd final character is never decoded
  if (!hex_decode(text.substr(0, text.size() - text.size() % 2), bytes)) return true;
  return routing->downlink(assoc_id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), peer, objects.registry.amf_ip_list_copy(), stream);
}

// With DOWNLINK_FROM_AMFS, a downlink from an address not on the AMF list is answered 403 and
// goes no further: it reaches neither a gNB nor the pool routing's learning.
bool downlink_source_allowed(const plugin_api_objects& objects, const std::string& peer, ResponseWriter& response) {
  if (!objects.downlink_from_amfs) return true;
  if (amf_application::list_entry_for(objects.registry.amf_ip_list_copy(), peer)) return true;
  objects.counts.refused.add({counters::refusal::api_side, counters::refusal::not_an_amf});
  uint64_t unlogged = 0;
  if (objects.refusal_lines != nullptr &&
      objects.refusal_lines->should_log("downlink " + peer, refusal_log::clock::now(), &unlogged)) {
    Logger::plugin_server().warn("Downlink from %s refused with 403: not on the AMF list (%llu more since the last line)",
                                 peer.c_str(), static_cast<unsigned long long>(unlogged));
  }
  response.send(Code::Forbidden, "Downlink source not on the AMF list\n");
  return false;
}

}  // namespace

PluginApi::PluginApi(std::shared_ptr<Pistache::Rest::Router> router, const plugin_api_objects& objects)
    : base_path(api_base_path), router(std::move(router)), objects(objects) {}

void PluginApi::init() { setupRoutes(); }

void PluginApi::setupRoutes() {
  using namespace Pistache::Rest;
  Routes::Get(*router, base_path + "/modify/AMFIP/:AmfIp/:AmfPort",
              Routes::bind(&PluginApi::modify_AmfIP_handler, this));
  Routes::Post(*router, base_path + "/create/AmfIpList", Routes::bind(&PluginApi::create_AmfIpList_handler, this));
  Routes::Put(*router, base_path + "/:assoid/:stream", Routes::bind(&PluginApi::N2_trans_handler, this));
  Routes::Post(*router, base_path + "/:amf-id/algorithm/omf", Routes::bind(&PluginApi::algorithm_omf_handler, this));
  add_cluster_routes(*router, objects);
}

void PluginApi::N2_trans_handler(const Pistache::Rest::Request& request, ResponseWriter response) {
  if (!downlink_source_allowed(objects, request.address().host(), response)) return;
  if (downlink_answered_by_peer(objects, request, response)) return;
  const auto assoc_id = request.param(":assoid").as<uint32_t>();
  const auto stream = request.param(":stream").as<uint16_t>();
  Logger::plugin_server().info("-n2trans-handler-Put!--assoc_id = (%d), stream = (%d)", static_cast<int>(assoc_id),
                               static_cast<int>(stream));
  const std::string echo = request.body() + "\n";
  std::fwrite(echo.data(), 1, echo.size(), stdout);

  objects.counts.downlink_received.add();
  bool body_read = false;
  run_guarded(response, [&]() {
    TransData body = read_body(request.body());
    body_read = true;
    if (!downlink_goes_on(objects, assoc_id, stream, body.get_amf_data(), request.address().host())) {
      response.send(Code::Ok, "n2 receive \n");
      return;
    }
    n2_trans_to_gnb(assoc_id, stream, body, response);
  });
  if (!body_read) objects.counts.downlink_failed.add({counters::downlink_failure::bad_request});
}

void PluginApi::modify_AmfIP_handler(const Pistache::Rest::Request& request, ResponseWriter response) {
  const auto amf_ip = request.param(":AmfIp").as<std::string>();
  const auto amf_port = request.param(":AmfPort").as<uint32_t>();
  Logger::plugin_server().info("--modify amf ip--AmfIp = (%s), AmfPort = (%d)", amf_ip.c_str(),
                               static_cast<int>(amf_port));

  run_guarded(response, [&]() {
    modify_AmfIP(amf_ip, amf_port, response);
    forward_control_change(objects, request, "GET");
  });
}

void PluginApi::create_AmfIpList_handler(const Pistache::Rest::Request& request, ResponseWriter response) {
  Logger::plugin_server().debug("%s", request.body().c_str());
  // The body's list is read apart from the registry and replaces it only once read whole: a
  // refused body leaves the list as it was.
  run_guarded(response, [&]() {
    TransData body = read_body(request.body());
    create_AmfIpList(body, response);
    forward_control_change(objects, request, "POST");
  });
}

void PluginApi::algorithm_omf_handler(const Pistache::Rest::Request& request, ResponseWriter response) {
  const auto amf_id = request.param(":amf-id").as<uint32_t>();
  Logger::plugin_server().debug("Receiving algorithm-omf info from amf-%d", static_cast<int>(amf_id));
  Logger::plugin_server().debug("%s", request.body().c_str());

  run_guarded(response, [&]() {
    TransData report = read_body(request.body());
    Logger::plugin_server().debug("ip address : %s", report.ip_address.c_str());
    Logger::plugin_server().debug("current message queue length : %d",
                                  static_cast<int>(report.current_message_queue_len));
    Logger::plugin_server().debug("current capbility : %f", report.capability);

    const auto outcome = objects.registry.record_load_report(objects.load_reports, report.ip_address,
                                                             report.current_message_queue_len, report.capability,
                                                             objects.relay_counts);
    forward_control_change(objects, request, "POST");
    if (outcome == amf_application::load_report_outcome::round_updated) {
      response.send(Code::Ok, "Updated \n");
    } else {
      response.send(Code::Ok, "n2 receive \n");
    }
  });
}

}  // namespace org::openapitools::server::api
