/*
 * Handles requests that concern more than one instance of a cluster. A downlink is matched by
 * association id to the instance that owns it; a foreign one is relayed and its answer written
 * either on the worker or from a forwarding thread. Control changes are handed on to the peers,
 * and a GET route reports the registry's control state. A header marks requests that a peer has
 * already forwarded, and both forwarding paths look at it.
 */
#include "service_api/api/cluster_routes.h"

#include "n2_transport/association_numbering.h"
#include "process_frame/logger.h"
#include "service_api/cluster_state.h"
#include "service_api/forwarding_pool.h"
#include "service_api/control_forwarding.h"
#include "service_api/downlink_forwarding.h"

namespace org::openapitools::server::api {

using Pistache::Http::Code;

namespace {

// The header's presence alone decides; its value is not read.
bool came_from_peer(const Pistache::Rest::Request& request) {
  return request.headers().tryGetRaw(cluster_forwarded_header).has_value();
}

}  // namespace

bool downlink_answered_by_peer(const plugin_api_objects& objects, const Pistache::Rest::Request& request,
                               Pistache::Http::ResponseWriter& response) {
  if (objects.cluster == nullptr) return false;
  uint32_t assoc_id = 0;
  try {
    assoc_id = request.param(":assoid").as<uint32_t>();
  } catch (const std::exception&) {
    // Returning false leaves the request unanswered, so the route reads the same parameter again
    // and fails there.
    return false;  // refused by the route as usual
  }
  if (owner_of_downlink(*objects.cluster, assoc_id, came_from_peer(request)) == downlink_owner::here) return false;
  cluster_peers* peers = objects.cluster;
  // Off the worker, so that it never waits on a peer; the answer is written from the
  // forwarding thread. A client that closes after this request is answered before it goes.
  const auto connection = request.headers().tryGetRaw("Connection");
  // Searching for "lose" matches both "close" and "Close". Any version other than HTTP/1.1 counts
  // as closing too.
  const bool closes = request.version() != Pistache::Http::Version::Http11 ||
                      (connection.has_value() && connection->value().find("lose") != std::string::npos);
  if (objects.forwarders == nullptr || closes) {
    // Here the worker itself waits for the peer's answer.
    const forwarded_downlink answer = forward_downlink(*peers, assoc_id, request.resource(), request.body());
    response.send(static_cast<Code>(answer.status), answer.body);
    return true;
  }
  // From here `response` is moved from and must not be used. The task and this function share the
  // writer, so a refused submit can still be answered below. The task copies path and body because
  // it may run after the request is gone; `peers` is a bare pointer and must outlive the task.
  auto writer = std::make_shared<Pistache::Http::ResponseWriter>(std::move(response));
  const bool taken = objects.forwarders->submit(
      [peers, assoc_id, path = request.resource(), body = request.body(), writer]() {
        const forwarded_downlink answer = forward_downlink(*peers, assoc_id, path, body);
        try {
          writer->send(static_cast<Code>(answer.status), answer.body);
        } catch (const std::exception& e) {
          Logger::plugin_server().warn("Forwarded downlink for assoc id (%u): answer not written: %s", assoc_id,
                                       e.what());
        }
      });
  if (!taken) {
    const uint32_t instance = sctp::association_numbering::instance_of(assoc_id);
    Logger::plugin_server().error("Downlink for assoc id (%u) not forwarded to instance %u: every forwarding place is taken",
                                  assoc_id, instance);
    peers->counts().downlink_forward_failed.add({std::to_string(instance)});
    writer->send(Code::Service_Unavailable, "every forwarding place is taken\n");
  }
  return true;
}

void forward_control_change(const plugin_api_objects& objects, const Pistache::Rest::Request& request,
                            const char* method) {
  // Without the header check, two instances would pass the same change back and forth.
  if (objects.control == nullptr || came_from_peer(request)) return;
  objects.control->forward({method, request.resource(), request.body()});
}

void add_cluster_routes(Pistache::Rest::Router& router, const plugin_api_objects& objects) {
  if (objects.cluster == nullptr) return;
  // The route captures the registry's address, not `objects`, so the registry must outlive the
  // router.
  amf_application::amf_registry* registry = &objects.registry;
  Pistache::Rest::Routes::Get(router, cluster_state_path,
                              [registry](const Pistache::Rest::Request&, Pistache::Http::ResponseWriter response) {
                                response.send(Code::Ok, control_state_json(registry->control_state()));
                                return Pistache::Rest::Route::Result::Ok;
                              });
}

}  // namespace org::openapitools::server::api
