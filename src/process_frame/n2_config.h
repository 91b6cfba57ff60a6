#pragma once
// What the N2 listener binds and how its SCTP endpoint behaves: the addresses of
// PLUGIN.INTERFACES.NGAP (ADDRESSES, or IPV4_ADDRESS alone) and the optional group
// PLUGIN.INTERFACES.NGAP.SCTP. Address text that is not an address ends the start: N2 is
// never widened to every address by a typing error. "0.0.0.0" and "::" mean every address.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libconfig {
class Setting;
}

class named_logger;

namespace config {

// Each setting of PLUGIN.INTERFACES.NGAP.SCTP; an absent one keeps the kernel's value.
struct sctp_tuning_s {
  std::optional<uint32_t> rto_initial_ms;
  std::optional<uint32_t> rto_min_ms;
  std::optional<uint32_t> rto_max_ms;
  std::optional<uint32_t> heartbeat_interval_ms;
  std::optional<uint32_t> path_max_retrans;         // per peer address, before it is unreachable
  std::optional<uint32_t> association_max_retrans;  // over all paths, before the association ends
  std::optional<uint32_t> max_init_retransmits;
  std::optional<uint32_t> inbound_streams;
  std::optional<uint32_t> outbound_streams;

  bool any() const;
};

struct n2_cfg_s {
  // Canonical address texts, bound in this order: the first with bind, the rest added to the
  // same socket. A single "0.0.0.0" or "::" is every address.
  std::vector<std::string> addresses;
  bool from_address_list = false;  // ADDRESSES was given (the summary shows the list)
  sctp_tuning_s sctp;
};

// The names of the settings the NGAP group knows, and those of its SCTP group.
extern const std::vector<std::string> ngap_setting_names;
extern const std::vector<std::string> sctp_setting_names;

// Fills `n2` from the NGAP group `group`, whose IPV4_ADDRESS was read (and "read" resolved)
// into `ipv4_address`. false, after an error line on plugin_app and standard error naming the
// setting, when an address or an SCTP setting is unusable.
bool load_n2(const libconfig::Setting& group, const std::string& ipv4_address, n2_cfg_s& n2);

// The text form of one N2 address as given: its canonical text, or none when it is not an
// IPv4 or IPv6 literal (brackets allowed).
std::optional<std::string> n2_address_text(const std::string& given);

// The summary block of the N2 addresses and SCTP settings; nothing when neither ADDRESSES nor
// the SCTP group was given, so that the summary is as before.
void display_n2(named_logger& log, const n2_cfg_s& n2);

}  // namespace config
