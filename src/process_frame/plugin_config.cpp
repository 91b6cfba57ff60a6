/*
 * Loads the configuration file into plugin_cfg, resolves interface addresses and prints the
 * summary. plugin_config::load parses the file, finds the PLUGIN and INTERFACES groups, reads the
 * three interfaces through load_interface and getip, and then runs one loader per optional part. A
 * file that cannot be parsed or a missing required group ends the load at once; other problems are
 * gathered so that one start reports as many as possible. Logger::init must have run before, since
 * errors go to the loggers, and display belongs after a successful load.
 */
#include "process_frame/plugin_config.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <libconfig.h++>
#include <vector>

#include "process_frame/known_settings.h"
#include "process_frame/logger.h"
#include "process_frame/setting_readers.h"
#include "process_frame/startup_report.h"
#include "utils/ip_address.h"

config::plugin_config plugin_cfg;

namespace config {

namespace {

// The value of IPV4_ADDRESS that asks for the interface's own address instead of giving one.
constexpr const char* read_from_interface = "read";

// `setting` when it is a group, or none after logging "<library's failure> : <path>".
const libconfig::Setting* as_group(const libconfig::Setting& setting, const std::string& file) {
  if (setting.isGroup()) return &setting;
  // Built but not thrown: it only supplies the library's wording and the setting's path for the
  // two messages.
  libconfig::SettingTypeException e(setting);
  Logger::plugin_app().error("%s : %s", e.what(), e.getPath());
  startup_stderr("%s in %s is not a group", e.getPath(), file.c_str());
  return nullptr;
}

// The group `name` inside `parent` (the top level when `parent` is none), or none after
// logging the failure. A setting of that name that is not a group counts as missing.
const libconfig::Setting* required_group(const libconfig::Config& cfg, const libconfig::Setting* parent,
                                         const char* name, const std::string& file) {
  // Both lookups throw when the name is absent. The pointer returned refers into `cfg` and is
  // valid only as long as that object lives.
  try {
    return as_group(parent == nullptr ? cfg.lookup(name) : (*parent)[name], file);
  } catch (const libconfig::SettingNotFoundException& e) {
    Logger::plugin_app().error("%s : %s", e.what(), e.getPath());
    startup_stderr("the configuration file %s has no group %s", file.c_str(), e.getPath());
    return nullptr;
  }
}

// Reads the optional TIMESTAMP_FILE into `path`; false (after logging) when it is unusable.
bool load_timestamp_file(const libconfig::Setting& plugin, std::string& path) {
  // Absent means usable: `path` keeps the value the caller put in.
  if (!plugin.exists("TIMESTAMP_FILE")) return true;
  const libconfig::Setting& setting = plugin["TIMESTAMP_FILE"];
  if (setting.getType() != libconfig::Setting::TypeString || std::strlen(setting.c_str()) == 0) {
    startup_error("Setting %s must be the path of the time stamp file (a non-empty string)", setting.getPath().c_str());
    return false;
  }
  path = setting.c_str();
  // A missing folder only brings a warning; the path is accepted all the same.
  warn_when_folder_is_missing(setting.getPath().c_str(), path);
  return true;
}

// Reads the optional OMF_SLOTS into `slots`; false (after logging) when it is unusable.
bool load_omf_slots(const libconfig::Setting& plugin, std::string (&slots)[omf_slot_count]) {
  if (!plugin.exists("OMF_SLOTS")) return true;
  const libconfig::Setting& setting = plugin["OMF_SLOTS"];
  // The length is settled first, so the loop below never indexes past the end, and it stops at the
  // first entry that is not a string.
  bool usable = (setting.isArray() || setting.isList()) && setting.getLength() == omf_slot_count;
  for (int i = 0; usable && i < omf_slot_count; ++i) {
    usable = setting[i].getType() == libconfig::Setting::TypeString;
  }
  if (!usable) {
    startup_error("Setting %s must hold exactly %d address strings, one per load-report slot",
                  setting.getPath().c_str(), omf_slot_count);
    return false;
  }
  // Copied only after every entry has passed, so a bad list never replaces some of the slots.
  for (int i = 0; i < omf_slot_count; ++i) slots[i] = setting[i].c_str();
  return true;
}

// Reads the optional group METRICS into `metrics`; false (after logging) when it is unusable.
bool load_metrics(const libconfig::Setting& plugin, metrics_cfg_s& metrics) {
  // Without the group, `metrics` keeps its values; giving the group is what turns `enabled` on.
  if (!plugin.exists("METRICS")) return true;
  const libconfig::Setting& group = plugin["METRICS"];
  if (!group.isGroup()) {
    startup_error("Setting %s must be a group", group.getPath().c_str());
    return false;
  }
  // Filled apart and assigned at the end, so a group with a good address and a bad port changes
  // nothing in `metrics`.
  metrics_cfg_s read;
  read.enabled = true;
  bool usable = group.lookupValue("IPV4_ADDRESS", read.ipv4_address) && IpAddress::parse(read.ipv4_address);
  if (!usable) startup_error("Setting %s.IPV4_ADDRESS must be an IPv4 or IPv6 address", group.getPath().c_str());
  // 0 lies outside the accepted range, so a PORT that is missing or not an integer ends in the
  // same error as 70000 does.
  long long port = 0;
  if (group.exists("PORT")) {
    const libconfig::Setting& setting = group["PORT"];
    // libconfig keeps 32-bit and 64-bit integers as different types. Both are widened to long
    // long, so the range check sees the full number before it is narrowed to uint32_t.
    if (setting.getType() == libconfig::Setting::TypeInt) port = static_cast<int>(setting);
    if (setting.getType() == libconfig::Setting::TypeInt64) port = static_cast<long long>(setting);
  }
  if (port < 1 || port > 65535) {
    startup_error("Setting %s.PORT must be a port number from 1 to 65535", group.getPath().c_str());
    usable = false;
  }
  read.port = static_cast<uint32_t>(port);
  if (usable) metrics = read;
  return usable;
}

// Reads the optional LOG_LEVEL into `level`; false (after logging) unless it names a level.
bool load_log_level(const libconfig::Setting& plugin, std::string& level) {
  if (!plugin.exists("LOG_LEVEL")) return true;
  const libconfig::Setting& setting = plugin["LOG_LEVEL"];
  // The names come from Logger, so the check and the message follow its list. The match is exact:
  // "Debug" is refused.
  const std::vector<std::string>& names = Logger::level_names();
  if (setting.getType() == libconfig::Setting::TypeString &&
      std::find(names.begin(), names.end(), setting.c_str()) != names.end()) {
    level = setting.c_str();
    return true;
  }
  std::string known;
  // Builds the quoted list for the message: "trace", "debug" and so on, with the comma put before
  // each name but the first.
  for (const std::string& name : names) known += (known.empty() ? "\"" : ", \"") + name + "\"";
  startup_error("Setting %s must be one of %s", setting.getPath().c_str(), known.c_str());
  return false;
}

}  // namespace

// Returns load_ok, load_missing_group or load_unusable. After a failure the object may be partly
// filled, because the algorithm flags, the interfaces and the optional parts are stored as they
// are read; only timestamp_file is held back to the end.
int plugin_config::load(const std::string& path) {
  Logger::plugin_app().debug("\nLoad plugin system configuration file(%s)", path.c_str());

  libconfig::Config cfg;
  try {
    cfg.readFile(path.c_str());
  } catch (const libconfig::FileIOException& e) {
    // Saved first, because the logging below may change errno.
    const int error = errno;
    Logger::plugin_app().error("I/O error while reading file %s - %s", path.c_str(), e.what());
    startup_stderr("cannot read the configuration file %s: %s", path.c_str(), std::strerror(error));
    return load_unusable;
  } catch (const libconfig::ParseException& e) {
    // The library may give no file name, in which case the path asked for is shown; with an
    // @include it can be the included file that holds the error.
    Logger::plugin_app().error("Parse error at %s:%d - %s", e.getFile() ? e.getFile() : path.c_str(), e.getLine(),
                               e.getError());
    startup_stderr("cannot parse the configuration file %s, line %d: %s", e.getFile() ? e.getFile() : path.c_str(),
                   e.getLine(), e.getError());
    return load_unusable;
  }
  // Runs before the groups are looked up, so a misspelt group name is checked even when its
  // absence ends the load just below.
  warn_about_unknown_settings(cfg);

  const libconfig::Setting* plugin = required_group(cfg, nullptr, "PLUGIN", path);
  if (plugin == nullptr) return load_missing_group;

  std::string algorithm;
  // The names must match exactly. Any other text, such as "wrr", sets no flag and goes to
  // warn_about_algorithm_case, but does not fail the load.
  if (plugin->lookupValue("ALGORITHM", algorithm)) {
    if (algorithm == "WRR") {
      algorithm_wrr = true;
    } else if (algorithm == "RR") {
      algorithm_rr = true;
    } else if (algorithm == "OMF") {
      algorithm_omf = true;
    } else {
      warn_about_algorithm_case(algorithm);
    }
  }

  const libconfig::Setting* interfaces = required_group(cfg, plugin, "INTERFACES", path);
  if (interfaces == nullptr) return load_missing_group;

  // Every entry is read even after one failed to resolve, so one start reports every problem.
  bool resolved = true;
  // `entry` refers to the member itself, so load_interface fills the configuration directly, and
  // the address comparison below can recognise the NGAP entry.
  struct {
    const char* name;
    interface_cfg_s& entry;
  } const entries[] = {{"NGAP", ngap}, {"SBI", sbi}, {"NRF", nrf}};
  for (const auto& item : entries) {
    const libconfig::Setting* group = required_group(cfg, interfaces, item.name, path);
    // Unlike a bad value, a missing group ends the load here, without reading the remaining
    // interfaces.
    if (group == nullptr) return load_missing_group;
    int result = load_interface(*group, item.entry);
    // -1 comes only from a failed getip, so the message about resolving is not printed for a bad
    // port.
    if (result == -1) {
      startup_error("Cannot resolve the address of interface %s for %s", item.entry.interface_name.c_str(),
                    group->getPath().c_str());
    }
    // The N2 addresses are checked once IPV4_ADDRESS is resolved.
    if (result == 0 && &item.entry == &ngap) result = load_n2(*group, ngap.ipv4_address, n2) ? 0 : load_unusable;
    // Once false it stays false, whatever the later interfaces give.
    resolved = result == 0 && resolved;
  }

  // Starts from the present value, so an absent TIMESTAMP_FILE assigns the same path back at the
  // end.
  std::string configured_timestamp_file = timestamp_file;
  bool usable = load_timestamp_file(*plugin, configured_timestamp_file);
  // In this and the following lines the loader stands left of &&, so it runs and reports even
  // after an earlier one failed.
  usable = load_omf_slots(*plugin, omf_slot_address) && usable;
  usable = load_uplink(*plugin, uplink) && usable;
  usable = load_api(*plugin, api) && usable;
  usable = load_metrics(*plugin, metrics) && usable;
  usable = load_amf(*plugin, amf) && usable;
  usable = load_log_level(*plugin, log_level) && usable;
  usable = load_security(*plugin, security) && usable;
  usable = load_cluster(*plugin, cluster) && usable;
  if (!resolved || !usable) return load_unusable;

  timestamp_file = configured_timestamp_file;
  return load_ok;
}

// Returns 0, -1 when the address could not be taken from the interface, or load_unusable for a bad
// port. lookupValue leaves its target alone when the setting is absent or of another type, so
// `entry` then keeps what it held.
int plugin_config::load_interface(const libconfig::Setting& group, interface_cfg_s& entry) {
  group.lookupValue("INTERFACE_NAME", entry.interface_name);
  group.lookupValue("IPV4_ADDRESS", entry.ipv4_address);
  if (entry.ipv4_address == read_from_interface) {
    // Replaces "read" by the numeric address. On failure the port is not looked at any more.
    if (getip(entry.ipv4_address, entry.interface_name) != 0) return -1;
  }
  // A listener on a port nobody knows, or an AMF reached on port 0, has failed: say so.
  if (!read_port(group, entry.port)) return load_unusable;
  return 0;
}

// Asks the kernel for the IPv4 address of the named interface. `address` is written only on
// success, and the socket is closed on each way out once it is open.
int plugin_config::getip(std::string& address, std::string& interface_name) {
  // Only a handle for the ioctl below; nothing is sent through it.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved before perror, which may change errno.
    int error = errno;
    std::perror("socket");
    Logger::plugin_app().error("socket: %s:%d", std::strerror(error), error);
    return -1;
  }

  struct ifreq request;
  std::memset(&request, 0, sizeof(request));
  std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ);
  // strncpy adds no terminator when the name fills the field. IFNAMSIZ counts the terminator, so a
  // longer name is cut to IFNAMSIZ - 1 characters.
  request.ifr_name[IFNAMSIZ - 1] = '\0';

  if (ioctl(fd, SIOCGIFADDR, &request) < 0) {
    int error = errno;
    std::perror("ioctl");
    Logger::plugin_app().error("ioctl SIOCGIFADDR on interface %s: %s:%d", request.ifr_name, std::strerror(error),
                               error);
    close(fd);
    return -1;
  }

  // For an AF_INET socket SIOCGIFADDR gives back an IPv4 address, which is why the generic
  // sockaddr may be read as sockaddr_in.
  const auto* ipv4 = reinterpret_cast<const struct sockaddr_in*>(&request.ifr_addr);
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text)) == nullptr) {
    int error = errno;
    Logger::plugin_app().error("inet_ntop: %s:%d", std::strerror(error), error);
    close(fd);
    return -1;
  }
  address = text;
  close(fd);
  return 0;
}

// Prints what is stored at the moment of the call, so addresses given as "read" appear resolved
// once load has succeeded.
void plugin_config::display() {
  named_logger& log = Logger::config();
  log.info("======================    plugin   =====================");
  log.info("Configuration plugin:");
  log.info("%s", "");
  struct {
    const char* title;
    const interface_cfg_s& entry;
  } const blocks[] = {{"- N2 Networking:", ngap}, {"- SBI Networking:", sbi}, {"- NRF Networking:", nrf}};
  for (const auto& block : blocks) {
    log.info("%s", block.title);
    log.info("    iface ................: %s", block.entry.interface_name.c_str());
    log.info("    ip ...................: %s", block.entry.ipv4_address.c_str());
    log.info("    port .................: %u", block.entry.port);
    log.info("%s", "");
  }
  if (algorithm_wrr) log.info("    algorithm WRR.......: true");
  if (algorithm_rr) log.info("    algorithm RR........: true");
  if (algorithm_omf) log.info("    algorithm OMF.......: true");
  log.info("    timestamp file .......: %s", timestamp_file.c_str());
  if (!log_level.empty()) log.info("    log level ............: %s", log_level.c_str());
  // The four indexes are written out and need omf_slot_count to be at least 4; a change of that
  // count has to be followed here.
  log.info("    omf slots ............: %s, %s, %s, %s", omf_slot_address[0].c_str(), omf_slot_address[1].c_str(),
           omf_slot_address[2].c_str(), omf_slot_address[3].c_str());
  display_n2(log, n2);
  display_uplink(log, uplink);
  display_api(log, api);
  display_amf(log, amf);
  display_security(log, security);
  display_cluster(log, cluster);
  // The block appears only when load_metrics accepted a METRICS group or `enabled` was already
  // set.
  if (metrics.enabled) {
    log.info("%s", "");
    log.info("- Metrics:");
    log.info("    ip ...................: %s", metrics.ipv4_address.c_str());
    log.info("    port .................: %u", metrics.port);
  }
}

}  // namespace config
