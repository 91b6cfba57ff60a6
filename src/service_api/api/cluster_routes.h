#pragma once
// The service API's steps of cluster mode, each one call at the start or end of a route: a
// downlink for another instance's association goes there; a control change applied here
// goes on to the peers; and the route of the shared control state, outside the base path.
// Without cluster mode (no peers in the objects) each does nothing.

#include <pistache/http.h>
#include <pistache/router.h>

#include "service_api/api_objects.h"

namespace org::openapitools::server::api {

// true when the request was answered with a peer's answer (or a 503 or 404 of the
// forwarding); false when it is this instance's to handle.
bool downlink_answered_by_peer(const plugin_api_objects& objects, const Pistache::Rest::Request& request,
                               Pistache::Http::ResponseWriter& response);

// Queues the change for every peer, unless it came from one.
void forward_control_change(const plugin_api_objects& objects, const Pistache::Rest::Request& request,
                            const char* method);

// GET /cluster/v1/state in cluster mode.
void add_cluster_routes(Pistache::Rest::Router& router, const plugin_api_objects& objects);

}  // namespace org::openapitools::server::api
