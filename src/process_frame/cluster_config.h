#pragma once
// The optional group PLUGIN.CLUSTER: this relay is one instance of several behind an SCTP
// balancer. INSTANCE tags the association ids it shows; PEERS names every other instance's
// API, where downlinks for their associations and control changes are forwarded.

#include <cstdint>
#include <string>
#include <vector>

namespace libconfig {
class Setting;
}

class named_logger;

namespace config {

struct cluster_peer_s {
  uint32_t instance = 0;  // 0-255, never this relay's own
  std::string host;       // the peer API's address, as written
  uint32_t port = 0;
};

struct cluster_cfg_s {
  bool present = false;  // the group is in the file: cluster mode
  uint32_t instance = 0;
  std::vector<cluster_peer_s> peers;  // in the order written
};

extern const std::vector<std::string> cluster_setting_names;
extern const std::vector<std::string> cluster_peer_setting_names;

// Fills `cluster` from PLUGIN.CLUSTER when `plugin` holds it. false, after logging, when a
// setting is missing, of the wrong kind, out of range or repeated (an instance twice).
bool load_cluster(const libconfig::Setting& plugin, cluster_cfg_s& cluster);

// The summary block of the cluster (logger `configurations`).
void display_cluster(named_logger& log, const cluster_cfg_s& cluster);

}  // namespace config
