/*
 * Loads this relay's instance number and its peers, and refuses the whole group if one part is
 * unusable. load_cluster hands each list entry to read_peer, which uses split_api for the address,
 * and then checks the instance numbers against each other in a set. Errors do not stop the reading
 * at once, so one start can report several of them. Only a group without errors is copied to the
 * caller.
 */
#include "process_frame/cluster_config.h"

#include <libconfig.h++>

#include <set>

#include "process_frame/logger.h"
#include "process_frame/setting_readers.h"
#include "process_frame/startup_report.h"
#include "utils/ip_address.h"

namespace config {

const std::vector<std::string> cluster_setting_names = {"INSTANCE", "PEERS"};
const std::vector<std::string> cluster_peer_setting_names = {"INSTANCE", "API"};

namespace {

// "a.b.c.d:port" (or "[v6]:port") into host and port; false when it is not that.
bool split_api(const std::string& text, std::string& host, uint32_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  const std::string port_text = text.substr(colon + 1);
  // Digits only and at most five of them keep the value at 99999 or less, so std::stoul below can
  // neither throw nor overflow. The range check then refuses 65536 to 99999, and 0.
  if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5) return false;
  const unsigned long value = std::stoul(port_text);
  if (value < 1 || value > 65535) return false;
  if (!IpAddress::parse(text.substr(0, colon)).has_value()) return false;
  // The outputs are written only after the last check, so a refused text leaves host and port
  // untouched.
  host = text.substr(0, colon);
  port = static_cast<uint32_t>(value);
  return true;
}

bool read_peer(const libconfig::Setting& entry, cluster_peer_s& peer) {
  if (!entry.isGroup()) {
    startup_error("Setting %s must be a group { INSTANCE = n; API = \"a.b.c.d:port\"; }", entry.getPath().c_str());
    return false;
  }
  // The list's groups have no fixed path for the general check of unknown settings.
  for (int i = 0; i < entry.getLength(); ++i) {
    const std::string name = entry[i].getName() == nullptr ? "" : entry[i].getName();
    if (name != "INSTANCE" && name != "API") {
      startup_warning("Unknown setting %s in %s is ignored; known: INSTANCE, API", name.c_str(), entry.getPath().c_str());
    }
  }
  bool usable = true;
  if (!entry.exists("INSTANCE")) {
    startup_error("Setting %s.INSTANCE is required", entry.getPath().c_str());
    usable = false;
  } else {
    usable = read_count(entry, "INSTANCE", 0, 255, peer.instance);
  }
  std::string api;
  // lookupValue gives false for a value that is not a string, so split_api sees only text that was
  // really read.
  if (!entry.exists("API") || !entry.lookupValue("API", api) || !split_api(api, peer.host, peer.port)) {
    startup_error("Setting %s.API must be an address and port, such as \"10.0.0.2:8080\"", entry.getPath().c_str());
    usable = false;
  }
  return usable;
}

}  // namespace

bool load_cluster(const libconfig::Setting& plugin, cluster_cfg_s& cluster) {
  if (!plugin.exists("CLUSTER")) return true;
  const libconfig::Setting& group = plugin["CLUSTER"];
  if (!group.isGroup()) {
    startup_error("Setting %s must be a group", group.getPath().c_str());
    return false;
  }
  cluster_cfg_s read;
  read.present = true;
  bool usable = true;
  if (!group.exists("INSTANCE")) {
    startup_error("Setting %s.INSTANCE is required", group.getPath().c_str());
    usable = false;
  } else {
    usable = read_count(group, "INSTANCE", 0, 255, read.instance);
  }
  std::set<uint32_t> instances;
  // This relay's own number goes in first, so a peer that repeats it is caught like a duplicate
  // among peers. A number that failed to load is kept out, as its leftover default could clash
  // with a valid peer.
  if (usable) instances.insert(read.instance);
  if (group.exists("PEERS")) {
    const libconfig::Setting& peers = group["PEERS"];
    if (!peers.isList()) {
      startup_error("Setting %s must be a list of groups ( { INSTANCE = n; API = \"a.b.c.d:port\"; }, ... )",
                    peers.getPath().c_str());
      usable = false;
    }
    // The isList() test keeps a value of the wrong kind, already reported above, from being walked
    // as if it held peers.
    for (int i = 0; peers.isList() && i < peers.getLength(); ++i) {
      cluster_peer_s peer;
      if (!read_peer(peers[i], peer)) {
        usable = false;
        continue;
      }
      // insert() gives false in second when the number is already there: with INSTANCE 1 and peers
      // 2 and 2, the second peer 2 is refused. The loop goes on to check the remaining entries.
      if (!instances.insert(peer.instance).second) {
        startup_error("Setting %s: instance %u appears twice in the cluster", peers[i].getPath().c_str(), peer.instance);
        usable = false;
        continue;
      }
      read.peers.push_back(peer);
    }
  }
  if (!usable) return false;
  cluster = read;
  return true;
}

void display_cluster(named_logger& log, const cluster_cfg_s& cluster) {
  if (!cluster.present) return;
  log.info("%s", "");
  log.info("- Cluster:");
  log.info("    instance .............: %u", cluster.instance);
  if (cluster.peers.empty()) log.info("    peers ................: none");
  for (const cluster_peer_s& peer : cluster.peers) {
    log.info("    peer .................: instance %u, API %s:%u", peer.instance, peer.host.c_str(), peer.port);
  }
}

}  // namespace config
