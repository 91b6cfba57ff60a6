/*
 * Turns configured addresses and tuning values into the socket calls that prepare an SCTP
 * endpoint. Binding converts each address to its own family's socket address, binds the first and
 * adds the others in one call; tuning fills one option structure per group of related values. Both
 * stop at the first system call that fails and report it through the same helper, which logs it
 * and fills the caller's failure text. Nothing is undone on failure: addresses already bound and
 * options already set stay on the socket.
 */
#include "n2_transport/sctp_endpoint_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "process_frame/logger.h"

namespace sctp {

namespace {

// One address as the socket address of its own family, with the port.
std::size_t socket_address_of(const IpAddress& address, uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address.bytes(), 4);
    // The length is that of the family, not of the storage: 16 bytes for IPv4, 28 for IPv6. The
    // packing in bind_addresses relies on it.
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  std::memcpy(&v6->sin6_addr, address.bytes(), 16);
  return sizeof *v6;
}

// Logs "<logged>: <error>:<number>" and keeps "<step>: <error>" as the set-up failure.
int failed(const char* logged, const char* step, std::string& failure) {
  // Read before anything else, since logging and building strings may change errno.
  const int err = errno;
  Logger::sctp().error("%s: %s:%d", logged, std::strerror(err), err);
  failure = std::string(step) + ": " + std::strerror(err);
  return -1;
}

int failed(const char* step, std::string& failure) { return failed(step, step, failure); }

}  // namespace

int bind_addresses(int fd, const listen_settings& settings, std::string& failure) {
  if (settings.addresses.empty()) {
    // No system call has failed here, so errno is set by hand for the helper to report.
    errno = EINVAL;
    return failed("Socket bind", "bind", failure);
  }
  sockaddr_storage first;
  const std::size_t first_length = socket_address_of(settings.addresses.front(), settings.port, first);
  if (bind(fd, reinterpret_cast<sockaddr*>(&first), static_cast<socklen_t>(first_length)) < 0) {
    return failed("Socket bind", "bind", failure);
  }
  if (settings.addresses.size() == 1) return 0;
  // sctp_bindx takes the socket addresses packed one after another, each of its own size.
  std::vector<uint8_t> packed;
  for (std::size_t i = 1; i < settings.addresses.size(); ++i) {
    sockaddr_storage one;
    const std::size_t length = socket_address_of(settings.addresses[i], settings.port, one);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&one);
    // For a list of IPv4, IPv4, IPv6 the first is already bound, so 16 + 28 = 44 bytes are packed
    // and the count passed below is 2: addresses, not bytes.
    packed.insert(packed.end(), bytes, bytes + length);
  }
  if (sctp_bindx(fd, reinterpret_cast<sockaddr*>(packed.data()), static_cast<int>(settings.addresses.size() - 1),
                 SCTP_BINDX_ADD_ADDR) < 0) {
    return failed("Socket bindx", "bindx", failure);
  }
  return 0;
}

int apply_tuning(int fd, const config::sctp_tuning_s& tuning, std::string& failure) {
  // Zero in these structures means "keep the value", so only the given fields change.
  if (tuning.rto_initial_ms || tuning.rto_min_ms || tuning.rto_max_ms) {
    sctp_rtoinfo rto;
    std::memset(&rto, 0, sizeof rto);
    // With only a minimum of 500 given, the three fields become 0, 500, 0. A value given as 0
    // therefore reads the same as an absent one.
    rto.srto_initial = tuning.rto_initial_ms.value_or(0);
    rto.srto_min = tuning.rto_min_ms.value_or(0);
    rto.srto_max = tuning.rto_max_ms.value_or(0);
    if (setsockopt(fd, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto) != 0) {
      return failed("setsockopt SCTP_RTOINFO", failure);
    }
  }
  if (tuning.heartbeat_interval_ms || tuning.path_max_retrans) {
    sctp_paddrparams params;
    std::memset(&params, 0, sizeof params);
    if (tuning.heartbeat_interval_ms) {
      params.spp_hbinterval = *tuning.heartbeat_interval_ms;
      // The kernel takes the interval only along with this flag. When just the retransmission
      // limit is given, the flags stay zero and heartbeats are left as they are.
      params.spp_flags = SPP_HB_ENABLE;
    }
    params.spp_pathmaxrxt = static_cast<uint16_t>(tuning.path_max_retrans.value_or(0));
    if (setsockopt(fd, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params) != 0) {
      return failed("setsockopt SCTP_PEER_ADDR_PARAMS", failure);
    }
  }
  if (tuning.association_max_retrans) {
    sctp_assocparams assoc;
    std::memset(&assoc, 0, sizeof assoc);
    assoc.sasoc_asocmaxrxt = static_cast<uint16_t>(*tuning.association_max_retrans);
    if (setsockopt(fd, IPPROTO_SCTP, SCTP_ASSOCINFO, &assoc, sizeof assoc) != 0) {
      return failed("setsockopt SCTP_ASSOCINFO", failure);
    }
  }
  if (tuning.max_init_retransmits || tuning.inbound_streams || tuning.outbound_streams) {
    sctp_initmsg init;
    std::memset(&init, 0, sizeof init);
    // These fields are 16 bits wide, so a value must not exceed 65535 to arrive whole.
    init.sinit_max_attempts = static_cast<uint16_t>(tuning.max_init_retransmits.value_or(0));
    init.sinit_max_instreams = static_cast<uint16_t>(tuning.inbound_streams.value_or(0));
    init.sinit_num_ostreams = static_cast<uint16_t>(tuning.outbound_streams.value_or(0));
    if (setsockopt(fd, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) != 0) {
      return failed("setsockopt SCTP_INITMSG", failure);
    }
  }
  return 0;
}

}  // namespace sctp
