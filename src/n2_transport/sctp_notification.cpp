/*
 * Copies raw notification bytes into properly aligned structures before any field is read, so the
 * caller's buffer needs no alignment. The general reader accepts short notifications and
 * zero-fills the rest; the path reader demands a complete one, then converts its address.
 */
#include "n2_transport/sctp_notification.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace sctp {

bool read_notification(const uint8_t* bytes, std::size_t length, union sctp_notification& out) {
  std::memset(&out, 0, sizeof out);
  // The output is already zeroed here, so a caller that ignores the result sees type 0, which is
  // no SCTP notification type.
  if (bytes == nullptr || length < sizeof out.sn_header) return false;
  std::memcpy(&out, bytes, length < sizeof out ? length : sizeof out);
  return true;
}

std::optional<path_change> read_path_change(const uint8_t* bytes, std::size_t length) {
  struct sctp_paddr_change change;
  if (bytes == nullptr || length < sizeof change) return std::nullopt;
  std::memcpy(&change, bytes, sizeof change);
  if (change.spc_type != SCTP_PEER_ADDR_CHANGE) return std::nullopt;
  path_change read;
  read.assoc_id = static_cast<uint32_t>(change.spc_assoc_id);
  read.state = static_cast<uint32_t>(change.spc_state);
  // The notification is packed: the address is copied out to storage aligned for any family.
  sockaddr_storage address;
  // Stays within the input: the address field lies inside the structure whose full size was
  // checked above.
  std::memcpy(&address, bytes + offsetof(struct sctp_paddr_change, spc_aaddr), sizeof address);
  read.address = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&address));
  return read;
}

const char* path_event_name(uint32_t state) {
  switch (state) {
    case SCTP_ADDR_AVAILABLE: return "available";
    case SCTP_ADDR_UNREACHABLE: return "unreachable";
    case SCTP_ADDR_REMOVED: return "removed";
    case SCTP_ADDR_ADDED: return "added";
    case SCTP_ADDR_MADE_PRIM: return "made_primary";
    case SCTP_ADDR_CONFIRMED: return "confirmed";
    case SCTP_ADDR_POTENTIALLY_FAILED: return "potentially_failed";
    default: return "other";
  }
}

}  // namespace sctp
