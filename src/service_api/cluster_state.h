#pragma once
// The control state the instances of a cluster share, as the JSON of the route
// GET /cluster/v1/state, and the start-up fetch that asks the peers for it.

#include <string>

#include "relay/amf_registry.h"
#include "service_api/cluster_peers.h"

std::string control_state_json(const amf_application::amf_registry::shared_control_state& state);
// false when `text` is not such a JSON object.
bool control_state_from_json(const std::string& text, amf_application::amf_registry::shared_control_state& state);

// Asks each peer in turn for its state and puts the first whole answer in place in
// `registry`; true then. false when no peer answered (the registry keeps what it has: the
// configured AMF list, or none). Each peer is asked once, within the peers' time-out.
bool fetch_control_state(cluster_peers& peers, amf_application::amf_registry& registry);
