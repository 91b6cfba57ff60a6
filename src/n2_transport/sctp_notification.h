#pragma once
// Reading an SCTP notification out of the bytes the stack handed over. Pure: no socket, no
// logging, any bytes accepted, so that it can be fed anything.

#include <netinet/sctp.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace sctp
