#pragma once
// The optional group PLUGIN.API: how long an idle connection to the service API stays open and
// how many connections it holds at once. Without the group the defaults below apply: an idle
// or stalled client must not hold a descriptor for ever, and a flood of connections must not
// take the descriptors the N2 side and the uplink need.

#include <cstdint>
#include <string>
#include <vector>

namespace libconfig {
class Setting;
}

class named_logger;

namespace config {

struct api_cfg_s {
  // Seconds a connection may go without completing a request (idle, or sending one slowly)
  // before the relay closes it. A minute covers an AMF that keeps its connection between
  // bursts, and frees what a silent client holds.
  uint32_t idle_timeout_seconds = 60;
  // Seconds a request head may take from its first byte to its end: a client that sends a
  // byte now and then must not hold a place for the whole idle time-out.
  uint32_t header_timeout_seconds = 10;
  // Connections served at once; one more is answered 503 and closed. An AMF pool needs a few
  // each; 256 leaves the rest of the descriptors to the associations and the uplink.
  uint32_t max_connections = 256;
};

// The names of the settings the group knows, for the misspelt-setting warning.
extern const std::vector<std::string> api_setting_names;

// Fills `api` from the group `PLUGIN.API` when `plugin` holds it. false, after logging every
// unusable setting on plugin_app, when one is of the wrong kind or out of its range.
bool load_api(const libconfig::Setting& plugin, api_cfg_s& api);

// The summary block of the service API's connection limits (logger `configurations`).
void display_api(named_logger& log, const api_cfg_s& api);

}  // namespace config
