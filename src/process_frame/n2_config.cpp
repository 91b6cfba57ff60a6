/*
 * Turns the NGAP group of the configuration into an n2_cfg_s and prints it in the summary. load_n2
 * takes the bind addresses from ADDRESSES or else from the already resolved IPV4_ADDRESS, passes
 * each text through n2_address_text, then reads the optional SCTP group. Each reader fills a local
 * value and hands it over only when its checks have passed, so the caller's n2_cfg_s is either
 * replaced whole or left as it was. display_n2 works from the finished n2_cfg_s alone.
 */
#include "process_frame/n2_config.h"

#include <algorithm>
#include <libconfig.h++>

#include "process_frame/logger.h"
#include "process_frame/setting_readers.h"
#include "process_frame/startup_report.h"
#include "utils/ip_address.h"

namespace config {

const std::vector<std::string> ngap_setting_names = {"INTERFACE_NAME", "IPV4_ADDRESS", "PORT", "ADDRESSES", "SCTP"};
// Holds the same nine names as tuning_entries below, which does the reading; a new SCTP setting
// needs an entry in both.
const std::vector<std::string> sctp_setting_names = {
    "RTO_INITIAL_MS",   "RTO_MIN_MS",           "RTO_MAX_MS", "HEARTBEAT_INTERVAL_MS", "PATH_MAX_RETRANS",
    "ASSOCIATION_MAX_RETRANS", "MAX_INIT_RETRANSMITS", "INBOUND_STREAMS", "OUTBOUND_STREAMS"};

namespace {

constexpr const char* every_address_hint = "\"0.0.0.0\" or \"::\" for every address";

bool is_every_address(const std::string& text) { return text == "0.0.0.0" || text == "::"; }

// ADDRESSES into `addresses`; false (after logging) unless it is a list of address literals,
// each once, with the every-address form only alone.
bool read_address_list(const libconfig::Setting& setting, std::vector<std::string>& addresses) {
  const std::string path = setting.getPath();
  // libconfig has arrays in [ ] and lists in ( ); both are taken. An empty one is refused here,
  // since it would leave nothing to bind.
  if (!(setting.isArray() || setting.isList()) || setting.getLength() == 0) {
    startup_error("Setting %s must be a list of IPv4 or IPv6 addresses, such as ( \"10.77.1.1\", \"fd00::1\" )",
                  path.c_str());
    return false;
  }
  // Collected apart from `addresses`, which stays untouched on failure. The loop goes on after a
  // bad entry, so one start names them all.
  std::vector<std::string> read;
  bool usable = true;
  for (int i = 0; i < setting.getLength(); ++i) {
    const libconfig::Setting& entry = setting[i];
    std::optional<std::string> text;
    // The type is tested before c_str(), so a number in the list is reported like any other bad
    // entry.
    if (entry.getType() == libconfig::Setting::TypeString) text = n2_address_text(entry.c_str());
    if (!text) {
      startup_error("Setting %s entry %d must be an IPv4 or IPv6 address (%s)", path.c_str(), i + 1,
                    every_address_hint);
      usable = false;
    } else if (std::find(read.begin(), read.end(), *text) != read.end()) {
      // Canonical texts are compared, so two spellings of one address count as the same.
      startup_error("Setting %s names %s twice", path.c_str(), text->c_str());
      usable = false;
    } else {
      read.push_back(*text);
    }
  }
  if (usable && read.size() > 1 && std::any_of(read.begin(), read.end(), is_every_address)) {
    startup_error("Setting %s holds an every-address entry with others: give it alone", path.c_str());
    usable = false;
  }
  if (usable) addresses = std::move(read);
  return usable;
}

// IPV4_ADDRESS (already resolved from "read") as the one address; false (after logging) when
// it is missing or not an address, which would otherwise bind every address.
bool read_single_address(const libconfig::Setting& group, const std::string& ipv4_address,
                         std::vector<std::string>& addresses) {
  const std::string path = group.getPath() + ".IPV4_ADDRESS";
  // The group itself is asked, because `ipv4_address` alone cannot tell a missing setting from one
  // that was read.
  const bool is_text = group.exists("IPV4_ADDRESS") && group["IPV4_ADDRESS"].getType() == libconfig::Setting::TypeString;
  if (!is_text) {
    startup_error("Setting %s is missing or not a string: N2 would be offered on every address (%s, or ADDRESSES for several)",
                  path.c_str(), every_address_hint);
    return false;
  }
  std::optional<std::string> text = n2_address_text(ipv4_address);
  if (!text) {
    startup_error("Setting %s must be one IPv4 or IPv6 address (%s, ADDRESSES for several), not \"%s\"", path.c_str(),
                  every_address_hint, ipv4_address.c_str());
    return false;
  }
  addresses = {*text};
  return true;
}

// One row per SCTP setting: its name, its inclusive range and, as a pointer to member, the field
// it fills, so that one loop in read_tuning serves them all.
struct tuning_entry {
  const char* name;
  long long least;
  long long most;
  std::optional<uint32_t> sctp_tuning_s::*field;
};

// Ranges the kernel takes, narrowed to what makes sense for an N2 endpoint.
const tuning_entry tuning_entries[] = {
    {"RTO_INITIAL_MS", 10, 600000, &sctp_tuning_s::rto_initial_ms},
    {"RTO_MIN_MS", 10, 600000, &sctp_tuning_s::rto_min_ms},
    {"RTO_MAX_MS", 10, 600000, &sctp_tuning_s::rto_max_ms},
    {"HEARTBEAT_INTERVAL_MS", 10, 3600000, &sctp_tuning_s::heartbeat_interval_ms},
    {"PATH_MAX_RETRANS", 1, 100, &sctp_tuning_s::path_max_retrans},
    {"ASSOCIATION_MAX_RETRANS", 1, 100, &sctp_tuning_s::association_max_retrans},
    {"MAX_INIT_RETRANSMITS", 1, 100, &sctp_tuning_s::max_init_retransmits},
    {"INBOUND_STREAMS", 1, 65535, &sctp_tuning_s::inbound_streams},
    {"OUTBOUND_STREAMS", 1, 65535, &sctp_tuning_s::outbound_streams},
};

// Reads each setting that is present, then checks how they relate to each other. The relations are
// checked only while every single value was usable, so a bad number does not cause a second,
// misleading message.
bool read_tuning(const libconfig::Setting& group, sctp_tuning_s& tuning) {
  if (!group.isGroup()) {
    startup_error("Setting %s must be a group", group.getPath().c_str());
    return false;
  }
  sctp_tuning_s read;
  bool usable = true;
  for (const tuning_entry& entry : tuning_entries) {
    // The field stays empty, which later stands for the kernel's value.
    if (!group.exists(entry.name)) continue;
    uint32_t value = 0;
    if (read_count(group, entry.name, entry.least, entry.most, value)) {
      read.*entry.field = value;
    } else {
      usable = false;
    }
  }
  // The kernel refuses an inconsistent set; say which settings disagree before it does.
  const uint32_t least = read.rto_min_ms.value_or(0);
  // A limit that is not given becomes 0 or UINT32_MAX and so conflicts with nothing. With
  // RTO_MIN_MS 500 and RTO_MAX_MS 200, 500 > 200 refuses the group; with RTO_MIN_MS 2000 and
  // RTO_INITIAL_MS 1000, 1000 < 2000 does.
  const uint32_t most = read.rto_max_ms.value_or(UINT32_MAX);
  if (usable && (least > most || (read.rto_initial_ms && (*read.rto_initial_ms < least || *read.rto_initial_ms > most)))) {
    startup_error("Settings %s must keep RTO_MIN_MS <= RTO_INITIAL_MS <= RTO_MAX_MS", group.getPath().c_str());
    usable = false;
  }
  // Compared only when both are given; equal values pass.
  if (usable && read.path_max_retrans && read.association_max_retrans &&
      *read.path_max_retrans > *read.association_max_retrans) {
    startup_error("Settings %s must keep PATH_MAX_RETRANS <= ASSOCIATION_MAX_RETRANS", group.getPath().c_str());
    usable = false;
  }
  if (usable) tuning = read;
  return usable;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& one : texts) text += (text.empty() ? "" : ", ") + one;
  return text;
}

}  // namespace

bool sctp_tuning_s::any() const {
  return rto_initial_ms || rto_min_ms || rto_max_ms || heartbeat_interval_ms || path_max_retrans ||
         association_max_retrans || max_init_retransmits || inbound_streams || outbound_streams;
}

std::optional<std::string> n2_address_text(const std::string& given) {
  std::optional<IpAddress> address = IpAddress::parse(given);
  if (!address) return std::nullopt;
  return address->text();
}

// ADDRESSES wins when both forms are present: `ipv4_address` is then not looked at.
bool load_n2(const libconfig::Setting& group, const std::string& ipv4_address, n2_cfg_s& n2) {
  n2_cfg_s read;
  bool usable;
  if (group.exists("ADDRESSES")) {
    read.from_address_list = true;
    usable = read_address_list(group["ADDRESSES"], read.addresses);
  } else {
    usable = read_single_address(group, ipv4_address, read.addresses);
  }
  // read_tuning stands left of && so that it runs, and reports its own errors, even when the
  // addresses were already refused.
  if (group.exists("SCTP")) usable = read_tuning(group["SCTP"], read.sctp) && usable;
  if (usable) n2 = read;
  return usable;
}

void display_n2(named_logger& log, const n2_cfg_s& n2) {
  if (!n2.from_address_list && !n2.sctp.any()) return;
  log.info("%s", "");
  log.info("- N2 SCTP:");
  log.info("    addresses ............: %s", joined(n2.addresses).c_str());
  // The rows refer to the fields of `n2` instead of copying them, so the table must not outlive
  // this call.
  struct {
    const char* label;
    const std::optional<uint32_t>& value;
    const char* unit;
  } const lines[] = {
      {"    rto initial ..........: ", n2.sctp.rto_initial_ms, " ms"},
      {"    rto min ..............: ", n2.sctp.rto_min_ms, " ms"},
      {"    rto max ..............: ", n2.sctp.rto_max_ms, " ms"},
      {"    heartbeat interval ...: ", n2.sctp.heartbeat_interval_ms, " ms"},
      {"    path max retrans .....: ", n2.sctp.path_max_retrans, ""},
      {"    assoc max retrans ....: ", n2.sctp.association_max_retrans, ""},
      {"    max init retransmits .: ", n2.sctp.max_init_retransmits, ""},
      {"    inbound streams ......: ", n2.sctp.inbound_streams, ""},
      {"    outbound streams .....: ", n2.sctp.outbound_streams, ""},
  };
  for (const auto& line : lines) {
    if (line.value) {
      log.info("%s%u%s", line.label, *line.value, line.unit);
    } else {
      log.info("%skernel's", line.label);
    }
  }
}

}  // namespace config
