#pragma once
// Reading an SCTP notification out of the bytes the stack handed over. Pure: no socket, no
// logging, any bytes accepted, so that it can be fed anything.

#include <netinet/in.h>
#include <netinet/sctp.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "utils/ip_address.h"

namespace sctp {

// `out` gets the notification zero-filled up to the size of the union: the stack's shorter
// notification types (the shutdown event) then read as zero beyond their own fields. Bytes
// beyond the union are ignored. false, with `out` all zero, when `length` cannot hold even
// the common header (type, flags, length).
bool read_notification(const uint8_t* bytes, std::size_t length, union sctp_notification& out);

// The association change states after which the association is gone.
inline bool association_has_ended(uint16_t state) {
  return state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC;
}

// A change of one peer address (path) of an association.
struct path_change {
  uint32_t assoc_id = 0;
  std::optional<IpAddress> address;  // none when the stack gave a family other than IPv4 or IPv6
  uint32_t state = 0;                // SCTP_ADDR_AVAILABLE, SCTP_ADDR_UNREACHABLE, ...
};

// The peer address change in the stack's `bytes`; none unless they are a SCTP_PEER_ADDR_CHANGE
// long enough to hold the whole of one.
std::optional<path_change> read_path_change(const uint8_t* bytes, std::size_t length);

// The label of a path change state in logs and counts ("unreachable", "potentially_failed",
// "available", ...); "other" for a state this relay does not know.
const char* path_event_name(uint32_t state);

// The states an operator must see: a path lost, in doubt, or back.
inline bool path_change_is_notable(uint32_t state) {
  return state == SCTP_ADDR_UNREACHABLE || state == SCTP_ADDR_POTENTIALLY_FAILED || state == SCTP_ADDR_AVAILABLE;
}

}  // namespace sctp
