#pragma once
// The N2 listening endpoint's own set-up: the addresses it is bound to (one bind, then every
// further address added with sctp_bindx to the same socket, so that one association can use
// them all) and the SCTP settings its associations inherit. Each step returns 0 or -1 and
// names the failed step and the system's error in `failure`.

#include <cstdint>
#include <string>
#include <vector>

#include "process_frame/n2_config.h"
#include "utils/ip_address.h"

namespace sctp {

struct listen_settings {
  std::vector<IpAddress> addresses;  // the first is bound, the rest added; never empty
  uint16_t port = 0;
  config::sctp_tuning_s tuning;      // absent values keep the kernel's
};

// Binds `fd` (an AF_INET6 SCTP socket) to every address of `settings`: an IPv4 address as an
// IPv4 socket address, an IPv6 one as IPv6.
int bind_addresses(int fd, const listen_settings& settings, std::string& failure);

// Sets what `tuning` gives on `fd` (before listen, so that accepted associations inherit it):
// SCTP_RTOINFO, SCTP_PEER_ADDR_PARAMS, SCTP_ASSOCINFO and SCTP_INITMSG, each only when one of
// its values is given.
int apply_tuning(int fd, const config::sctp_tuning_s& tuning, std::string& failure);

}  // namespace sctp
