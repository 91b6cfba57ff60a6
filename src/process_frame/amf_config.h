#pragma once
// The optional group PLUGIN.AMF: the AMF list the relay starts with, as if an AMF had POSTed it
// at start (so that uplinks are not dropped until the first POST, after every start), and the
// port the AMFs take uplinks on. A POST still replaces the list.

#include <cstdint>
#include <string>
#include <vector>

namespace libconfig {
class Setting;
}

class named_logger;

namespace config {

struct amf_cfg_s {
  bool present = false;                 // the group is in the file (the summary shows it only then)
  std::vector<std::string> addresses;   // dotted IPv4 addresses, in the order written
  uint32_t port = 8282;                 // every AMF's uplink port
};

// The names of the settings the group knows, for the misspelt-setting warning.
extern const std::vector<std::string> amf_setting_names;

// Fills `amf` from the group `PLUGIN.AMF` when `plugin` holds it. false, after logging every
// unusable setting on plugin_app and standard error, when one is of the wrong kind.
bool load_amf(const libconfig::Setting& plugin, amf_cfg_s& amf);

// The summary block of the AMF list at start and the AMFs' port (logger `configurations`).
void display_amf(named_logger& log, const amf_cfg_s& amf);

}  // namespace config
