/*
 * Reads the optional AMF group into a scratch amf_cfg_s and copies that over the caller's only
 * when its settings proved usable, so a failed load leaves the caller's values as they were. The
 * address reader works the same way one level down, with its own scratch list. display_amf prints
 * nothing unless load_amf has set the present flag.
 */
#include "process_frame/amf_config.h"

#include <libconfig.h++>

#include "process_frame/logger.h"
#include "process_frame/setting_readers.h"
#include "process_frame/startup_report.h"
#include "utils/ip_address.h"

namespace config {

const std::vector<std::string> amf_setting_names = {"ADDRESSES", "PORT"};

namespace {

bool is_ip_address(const char* text) { return IpAddress::parse(text).has_value(); }

// ADDRESSES into `addresses`; false (after logging) unless it is a list of dotted addresses.
bool read_addresses(const libconfig::Setting& group, std::vector<std::string>& addresses) {
  if (!group.exists("ADDRESSES")) return true;
  const libconfig::Setting& setting = group["ADDRESSES"];
  bool usable = setting.isArray() || setting.isList();
  std::vector<std::string> read;
  // The first bad element ends the loop. The type is tested before c_str() because libconfig
  // throws when a number is read as text. An empty list passes and yields no addresses.
  for (int i = 0; usable && i < setting.getLength(); ++i) {
    usable = setting[i].getType() == libconfig::Setting::TypeString && is_ip_address(setting[i].c_str());
    if (usable) read.emplace_back(setting[i].c_str());
  }
  if (!usable) {
    startup_error("Setting %s must be a list of IPv4 or IPv6 addresses, such as [\"127.0.0.1\"]",
                  setting.getPath().c_str());
    return false;
  }
  addresses = std::move(read);
  return true;
}

std::string joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) text += (text.empty() ? "" : ", ") + address;
  return text;
}

}  // namespace

bool load_amf(const libconfig::Setting& plugin, amf_cfg_s& amf) {
  if (!plugin.exists("AMF")) return true;
  const libconfig::Setting& group = plugin["AMF"];
  if (!group.isGroup()) {
    startup_error("Setting %s must be a group", group.getPath().c_str());
    return false;
  }
  amf_cfg_s read;
  read.present = true;
  bool usable = read_addresses(group, read.addresses);
  // read_count stands left of && so that a bad PORT is still logged after ADDRESSES has failed.
  usable = read_count(group, "PORT", 1, 65535, read.port) && usable;
  if (!usable) return false;
  amf = read;
  return true;
}

void display_amf(named_logger& log, const amf_cfg_s& amf) {
  if (!amf.present) return;
  log.info("%s", "");
  log.info("- AMFs:");
  // The temporary string from joined() lives until this call ends, so its c_str() stays valid
  // while the line is formatted.
  log.info("    addresses at start ...: %s", amf.addresses.empty() ? "none (until an AMF POSTs its list)"
                                                                    : joined(amf.addresses).c_str());
  log.info("    uplink port ..........: %u", amf.port);
}

}  // namespace config
