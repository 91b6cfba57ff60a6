#pragma once
// What the service API works with, handed in by main: the N2 side for downlinks, the AMF
// registry, the pool routing, the settings of its routes and the counter sets it counts into.

#include "n2_transport/downlink_sender.h"
#include "process_frame/api_config.h"
#include "relay/amf_registry.h"
#include "relay/relay_counters.h"
#include "service_api/api_counters.h"
#include "utils/refusal_log.h"

namespace amf_application {
class ue_routing;
}
namespace service_api {
struct api_guard;
}
class cluster_peers;
class control_forwarding;
class forwarding_pool;

struct plugin_api_objects {
  plugin_api_objects(amf_application::amf_registry& registry, api_counters& counts, relay_counters& relay_counts)
      : registry(registry), counts(counts), relay_counts(relay_counts) {}

  amf_application::amf_registry& registry;
  api_counters& counts;          // the API's own series
  relay_counters& relay_counts;  // the load-report rounds, counted by the registry's step
  sctp::downlink_sender* downlink = nullptr;     // none: the N2 side is not running
  amf_application::ue_routing* routing = nullptr;  // ROUTING = "ue-sticky" only
  amf_application::load_report_settings load_reports;
  config::api_cfg_s limits;                      // the connection limits of the endpoint
  // PLUGIN.API.DOWNLINK_FROM_AMFS: downlinks only from an address on the AMF list, refusals
  // logged through `refusal_lines` (which must then be given).
  bool downlink_from_amfs = false;
  refusal_log* refusal_lines = nullptr;
  const service_api::api_guard* guard = nullptr;  // allow-list and TLS of the endpoint; none: neither
  cluster_peers* cluster = nullptr;              // PLUGIN.CLUSTER only: the other instances
  control_forwarding* control = nullptr;         // PLUGIN.CLUSTER only: changes sent on to them
  forwarding_pool* forwarders = nullptr;         // PLUGIN.CLUSTER only: downlinks sent on to them
};
