/*
 * Reads the access and TLS settings out of the PLUGIN group into one security_cfg_s and prints
 * them in the start-up summary. load_security finds the API, UPLINK and INTERFACES.NGAP groups and
 * hands them to small readers, which take a null group or an absent optional setting as success
 * and leave the target at its default. Each reader logs its own errors and returns false, and the
 * results are combined so that one start reports the problems of all groups. The caller's
 * structure is replaced only when everything was usable.
 */
#include "process_frame/security_config.h"

#include <libconfig.h++>

#include "process_frame/logger.h"
#include "process_frame/startup_report.h"
#include "utils/ip_address.h"

namespace config {

// These lists hold the names read below. A setting added to a reader has to be added here too, or
// the misspelt-setting warning would not know it.
const std::vector<std::string> api_security_setting_names = {"ALLOWED_SOURCES", "DOWNLINK_FROM_AMFS", "TLS"};
const std::vector<std::string> uplink_security_setting_names = {"TLS"};
const std::vector<std::string> ngap_security_setting_names = {"ALLOWED_SOURCES"};
const std::vector<std::string> api_tls_setting_names = {"CERTIFICATE", "PRIVATE_KEY", "CLIENT_CA"};
const std::vector<std::string> uplink_tls_setting_names = {"CA", "CERTIFICATE", "PRIVATE_KEY"};

namespace {

// Gives null both for an absent name and for one that is not a group; where the difference
// matters, present_but_not_group is asked first. The pointer refers into the parsed configuration
// and is good only as long as that exists.
const libconfig::Setting* optional_group(const libconfig::Setting& parent, const char* name) {
  if (!parent.exists(name)) return nullptr;
  const libconfig::Setting& group = parent[name];
  return group.isGroup() ? &group : nullptr;
}

bool read_allow_list(const libconfig::Setting* group, allow_list_cfg_s& list) {
  if (group == nullptr || !group->exists("ALLOWED_SOURCES")) return true;
  const libconfig::Setting& setting = (*group)["ALLOWED_SOURCES"];
  if (!setting.isArray() && !setting.isList()) {
    startup_error("Setting %s must be a list of address strings, e.g. [\"10.0.0.0/8\", \"192.0.2.7\"]",
                  setting.getPath().c_str());
    return false;
  }
  allow_list_cfg_s read;
  read.given = true;
  bool usable = true;
  for (int i = 0; i < setting.getLength(); ++i) {
    const libconfig::Setting& entry = setting[i];
    if (entry.getType() != libconfig::Setting::TypeString || !AddressBlock::parse(entry.c_str())) {
      startup_error("Setting %s entry %d must be an address or a CIDR block (\"10.0.0.0/8\")", setting.getPath().c_str(),
                    i + 1);
      usable = false;
      continue;
    }
    read.entries.push_back(entry.c_str());
  }
  if (!usable) return false;
  // An empty list keeps given = true and so differs from an absent setting, which lets every
  // source connect.
  if (read.entries.empty()) {
    startup_warning("Setting %s is empty: no source may connect", setting.getPath().c_str());
  }
  list = read;
  return true;
}

// A path setting of a TLS group: required ones must be there; every one given is a non-empty string.
bool read_path(const libconfig::Setting& group, const char* name, bool required, std::string& path) {
  if (!group.exists(name)) {
    if (!required) return true;
    startup_error("Setting %s.%s is missing: the path of a PEM file", group.getPath().c_str(), name);
    return false;
  }
  const libconfig::Setting& setting = group[name];
  if (setting.getType() != libconfig::Setting::TypeString || std::string(setting.c_str()).empty()) {
    startup_error("Setting %s must be the path of a PEM file (a non-empty string)", setting.getPath().c_str());
    return false;
  }
  path = setting.c_str();
  return true;
}

bool read_flag(const libconfig::Setting* group, const char* name, bool& flag) {
  if (group == nullptr || !group->exists(name)) return true;
  const libconfig::Setting& setting = (*group)[name];
  if (setting.getType() != libconfig::Setting::TypeBoolean) {
    startup_error("Setting %s must be true or false", setting.getPath().c_str());
    return false;
  }
  flag = static_cast<bool>(setting);
  return true;
}

// True means that an error was logged, so callers return false on it. Without this check TLS =
// true would look like an absent group and quietly leave TLS off.
bool present_but_not_group(const libconfig::Setting* parent, const char* name) {
  if (parent == nullptr || !parent->exists(name) || (*parent)[name].isGroup()) return false;
  startup_error("Setting %s must be a group", (*parent)[name].getPath().c_str());
  return true;
}

bool read_api_tls(const libconfig::Setting* api, api_tls_cfg_s& tls) {
  if (present_but_not_group(api, "TLS")) return false;
  const libconfig::Setting* group = api == nullptr ? nullptr : optional_group(*api, "TLS");
  if (group == nullptr) return true;
  api_tls_cfg_s read;
  read.enabled = true;
  bool usable = read_path(*group, "CERTIFICATE", true, read.certificate);
  // The reader stands left of && so that it still runs after an earlier failure: a group lacking
  // both files gets both errors in one start.
  usable = read_path(*group, "PRIVATE_KEY", true, read.private_key) && usable;
  usable = read_path(*group, "CLIENT_CA", false, read.client_ca) && usable;
  if (usable) tls = read;
  return usable;
}

bool read_uplink_tls(const libconfig::Setting* uplink, uplink_tls_cfg_s& tls) {
  if (present_but_not_group(uplink, "TLS")) return false;
  const libconfig::Setting* group = uplink == nullptr ? nullptr : optional_group(*uplink, "TLS");
  if (group == nullptr) return true;
  uplink_tls_cfg_s read;
  read.enabled = true;
  bool usable = read_path(*group, "CA", true, read.ca);
  usable = read_path(*group, "CERTIFICATE", false, read.certificate) && usable;
  usable = read_path(*group, "PRIVATE_KEY", false, read.private_key) && usable;
  // Compares emptiness: a certificate without a key gives false != true and is refused. It is
  // asked only while usable, because a path refused above is also left empty and would bring a
  // second, misleading error.
  if (usable && read.certificate.empty() != read.private_key.empty()) {
    startup_error("Settings %s.CERTIFICATE and PRIVATE_KEY go together: give both or neither", group->getPath().c_str());
    usable = false;
  }
  if (usable) tls = read;
  return usable;
}

}  // namespace

// Looks at given and not at the entries, so an empty allow-list still counts as a setting and
// appears in the summary.
bool security_cfg_s::any() const {
  return api_sources.given || downlink_from_amfs || api_tls.enabled || uplink_tls.enabled || n2_sources.given;
}

bool load_security(const libconfig::Setting& plugin, security_cfg_s& security) {
  const libconfig::Setting* api = optional_group(plugin, "API");
  const libconfig::Setting* uplink = optional_group(plugin, "UPLINK");
  const libconfig::Setting* interfaces = optional_group(plugin, "INTERFACES");
  const libconfig::Setting* ngap = interfaces == nullptr ? nullptr : optional_group(*interfaces, "NGAP");
  security_cfg_s read;
  bool usable = read_allow_list(api, read.api_sources);
  usable = read_flag(api, "DOWNLINK_FROM_AMFS", read.downlink_from_amfs) && usable;
  usable = read_api_tls(api, read.api_tls) && usable;
  usable = read_uplink_tls(uplink, read.uplink_tls) && usable;
  usable = read_allow_list(ngap, read.n2_sources) && usable;
  // One refused setting in any group keeps the whole of `security` as it was, so no half-read
  // configuration gets out.
  if (usable) security = read;
  return usable;
}

void display_security(named_logger& log, const security_cfg_s& security) {
  if (!security.any()) return;
  auto joined = [](const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& entry : entries) text += (text.empty() ? "" : ", ") + entry;
    return text.empty() ? std::string("(none)") : text;
  };
  log.info("%s", "");
  log.info("- Security:");
  if (security.api_sources.given) log.info("    API sources ..........: %s", joined(security.api_sources.entries).c_str());
  if (security.downlink_from_amfs) log.info("    downlinks from AMFs ..: true");
  if (security.api_tls.enabled) {
    log.info("    API TLS certificate ..: %s", security.api_tls.certificate.c_str());
    log.info("    API TLS key ..........: %s", security.api_tls.private_key.c_str());
    log.info("    API TLS client CA ....: %s",
             security.api_tls.client_ca.empty() ? "(none: no client certificate)" : security.api_tls.client_ca.c_str());
  }
  if (security.uplink_tls.enabled) {
    log.info("    uplink TLS CA ........: %s", security.uplink_tls.ca.c_str());
    // One test covers both lines, since read_uplink_tls accepts the certificate and the key only
    // together.
    if (!security.uplink_tls.certificate.empty()) {
      log.info("    uplink TLS certificate: %s", security.uplink_tls.certificate.c_str());
      log.info("    uplink TLS key .......: %s", security.uplink_tls.private_key.c_str());
    }
  }
  if (security.n2_sources.given) log.info("    N2 sources ...........: %s", joined(security.n2_sources.entries).c_str());
}

}  // namespace config
