#pragma once
// What the service API works with, handed in by main: the N2 side for downlinks, the AMF
// registry, the pool routing and the settings of its routes.

#include "n2_transport/downlink_sender.h"
#include "process_frame/api_config.h"
#include "relay/amf_registry.h"

namespace amf_application {
class ue_routing;
}

struct plugin_api_objects {
  explicit plugin_api_objects(amf_application::amf_registry& registry) : registry(registry) {}

  amf_application::amf_registry& registry;
  sctp::downlink_sender* downlink = nullptr;     // none: the N2 side is not running
  amf_application::ue_routing* routing = nullptr;  // ROUTING = "ue-sticky" only
  amf_application::load_report_settings load_reports;
  config::api_cfg_s limits;                      // the connection limits of the endpoint
};
