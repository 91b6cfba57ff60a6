#pragma once
// The relay's configuration, loaded once from a libconfig file on the main thread before any
// other thread exists, and only read afterwards (so it needs no lock).

#include <cstdint>
#include <string>

#include "process_frame/amf_config.h"
#include "process_frame/cluster_config.h"
#include "process_frame/api_config.h"
#include "process_frame/security_config.h"
#include "process_frame/n2_config.h"
#include "process_frame/uplink_config.h"

namespace libconfig {
class Setting;
}

namespace config {

// Where the uplink's time stamp lines go unless the file names another path.
constexpr const char* default_timestamp_file = "/home/quorvel/plugin_timestamp.txt";

// The load-report slots' addresses unless the file names others.
constexpr int omf_slot_count = 4;
constexpr const char* default_omf_slot_addresses[omf_slot_count] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

// Results of plugin_config::load.
constexpr int load_ok = 0;
constexpr int load_missing_group = -1;  // the process ends with status 0, as operators expect
constexpr int load_unusable = -2;       // unreadable, unparsable or unresolvable: status 1

struct interface_cfg_s {
  std::string interface_name;  // network interface name, as configured
  std::string ipv4_address;    // dotted IPv4 text; "read" is resolved from the interface at load
  uint32_t port = 0;           // as configured; the servers take its low 16 bits
};

// PLUGIN.METRICS: where the metrics and health listener serves; none without the group.
struct metrics_cfg_s {
  bool enabled = false;
  std::string ipv4_address;
  uint32_t port = 0;
};

class plugin_config {
 public:
  interface_cfg_s ngap;  // N2 side: the SCTP server
  n2_cfg_s n2;           // N2 side: the addresses it binds and its SCTP settings
  interface_cfg_s sbi;   // service API side: the HTTP server
  interface_cfg_s nrf;   // the first current AMF address and port (main sets them at start)
  bool algorithm_wrr = false;
  bool algorithm_rr = false;
  bool algorithm_omf = false;  // the load reports compute weights only when set

  // Optional settings of this relay beyond the interfaces and the algorithm.
  std::string timestamp_file = default_timestamp_file;
  std::string omf_slot_address[omf_slot_count] = {default_omf_slot_addresses[0], default_omf_slot_addresses[1],
                                     default_omf_slot_addresses[2], default_omf_slot_addresses[3]};
  uplink_cfg_s uplink;  // PLUGIN.UPLINK: the uplink engine and its limits
  api_cfg_s api;        // PLUGIN.API: idle time-out and connection cap of the service API
  metrics_cfg_s metrics;  // PLUGIN.METRICS: the metrics and health listener
  amf_cfg_s amf;          // PLUGIN.AMF: the AMF list at start and the AMFs' uplink port
  security_cfg_s security;  // allow-lists and TLS of the API, the uplink and N2
  cluster_cfg_s cluster;  // PLUGIN.CLUSTER: this instance and its peers
  std::string log_level;  // PLUGIN.LOG_LEVEL, one of Logger::level_names(); empty: every line

  // load_ok, load_missing_group or load_unusable; logs its own failures.
  int load(const std::string& path);
  // 0; -1 when the address "read" cannot be resolved; load_unusable when PORT is missing or
  // not a whole number.
  int load_interface(const libconfig::Setting& group, interface_cfg_s& entry);
  int getip(std::string& address, std::string& interface_name);
  void display();
};

}  // namespace config

extern config::plugin_config plugin_cfg;
