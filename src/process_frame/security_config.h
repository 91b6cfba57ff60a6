#pragma once
// The optional settings that decide who may speak to the relay and how: source allow-lists
// for the service API and for N2, downlinks only from the AMFs, and TLS for the service API
// and for the uplink. Every one is off without its setting, and the relay then behaves as
// without this block. Only paths are read here; main reads and checks the files.

#include <string>
#include <vector>

namespace libconfig {
class Setting;
}

class named_logger;

namespace config {

struct allow_list_cfg_s {
  bool given = false;  // absent: every source may connect
  std::vector<std::string> entries;  // addresses or blocks, each checked at load
};

// PLUGIN.API.TLS: the service API over TLS; with CLIENT_CA, clients must show a certificate it signed.
struct api_tls_cfg_s {
  bool enabled = false;
  std::string certificate;
  std::string private_key;
  std::string client_ca;  // empty: no client certificate asked for
};

// PLUGIN.UPLINK.TLS: the uplink over https, the AMFs checked against CA; a client certificate
// when CERTIFICATE and PRIVATE_KEY are given.
struct uplink_tls_cfg_s {
  bool enabled = false;
  std::string ca;
  std::string certificate;
  std::string private_key;
};

struct security_cfg_s {
  allow_list_cfg_s api_sources;       // PLUGIN.API.ALLOWED_SOURCES
  bool downlink_from_amfs = false;    // PLUGIN.API.DOWNLINK_FROM_AMFS
  api_tls_cfg_s api_tls;              // PLUGIN.API.TLS
  uplink_tls_cfg_s uplink_tls;        // PLUGIN.UPLINK.TLS
  allow_list_cfg_s n2_sources;        // PLUGIN.INTERFACES.NGAP.ALLOWED_SOURCES
  bool any() const;
};

// The names each group gains, for the misspelt-setting warning.
extern const std::vector<std::string> api_security_setting_names;
extern const std::vector<std::string> uplink_security_setting_names;
extern const std::vector<std::string> ngap_security_setting_names;
extern const std::vector<std::string> api_tls_setting_names;
extern const std::vector<std::string> uplink_tls_setting_names;

// Fills `security` from `plugin`. false, after logging every unusable setting, when one is of
// the wrong kind, an allow-list entry is not an address or block, or a TLS group lacks a file.
bool load_security(const libconfig::Setting& plugin, security_cfg_s& security);

// The summary block (logger `configurations`); nothing when no setting is given.
void display_security(named_logger& log, const security_cfg_s& security);

}  // namespace config
