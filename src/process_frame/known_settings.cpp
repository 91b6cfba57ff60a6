/*
 * Compares the names found in the configuration with a table of known names per group and warns
 * about the rest. The table is built from name lists that the loaders' own modules define, so a
 * list changed there also changes the check here. warn_about_unknown_settings looks only at the
 * direct children of each listed path; a nested group is checked through an entry of its own.
 */
#include "process_frame/known_settings.h"

#include <algorithm>
#include <libconfig.h++>

#include "process_frame/amf_config.h"
#include "process_frame/api_config.h"
#include "process_frame/security_config.h"
#include "process_frame/cluster_config.h"
#include "process_frame/n2_config.h"
#include "process_frame/startup_report.h"
#include "process_frame/uplink_config.h"

namespace config {

namespace {

const std::vector<std::string> interface_settings = {"INTERFACE_NAME", "IPV4_ADDRESS", "PORT"};
const char* const interface_groups[] = {"PLUGIN.INTERFACES.NGAP", "PLUGIN.INTERFACES.SBI", "PLUGIN.INTERFACES.NRF"};

// The first list is taken by value, so appending to it leaves the shared name list as it was.
std::vector<std::string> with(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

const std::vector<known_group>& known_settings() {
  // Built on the first call, by copying lists that live in other source files. That call must
  // therefore come after static initialisation, for instance from main, or the copied lists could
  // still be empty. A new nested group needs both its name in the parent's entry and an entry for
  // its own path.
  static const std::vector<known_group> groups = {
      {"PLUGIN", {"ALGORITHM", "INTERFACES", "TIMESTAMP_FILE", "OMF_SLOTS", "UPLINK", "API", "METRICS", "AMF", "LOG_LEVEL", "CLUSTER"}},
      {"PLUGIN.INTERFACES", {"NGAP", "SBI", "NRF"}},
      {interface_groups[0], with(ngap_setting_names, ngap_security_setting_names)},
      {"PLUGIN.INTERFACES.NGAP.SCTP", sctp_setting_names},
      {interface_groups[1], interface_settings},
      {interface_groups[2], interface_settings},
      {"PLUGIN.UPLINK", with(uplink_setting_names, uplink_security_setting_names)},
      {"PLUGIN.API", with(api_setting_names, api_security_setting_names)},
      {"PLUGIN.API.TLS", api_tls_setting_names},
      {"PLUGIN.UPLINK.TLS", uplink_tls_setting_names},
      {"PLUGIN.METRICS", {"IPV4_ADDRESS", "PORT"}},
      {"PLUGIN.AMF", amf_setting_names},
      {"PLUGIN.CLUSTER", cluster_setting_names},
  };
  return groups;
}

void warn_about_unknown_settings(const libconfig::Config& cfg) {
  for (const known_group& group : known_settings()) {
    // lookup() throws for a path that is absent, so optional groups are skipped first.
    if (!cfg.exists(group.path)) continue;
    const libconfig::Setting& setting = cfg.lookup(group.path);
    if (!setting.isGroup()) continue;  // the loader reports a group of the wrong kind
    for (int i = 0; i < setting.getLength(); ++i) {
      const char* name = setting[i].getName();
      if (name == nullptr || std::find(group.names.begin(), group.names.end(), name) != group.names.end()) continue;
      startup_warning("Unknown setting %s in %s is ignored; known: %s", name, group.path.c_str(),
                      joined(group.names).c_str());
    }
  }
}

}  // namespace config
