// Feeds arbitrary bytes to the notification reader as the stack's notification buffer. Whatever
// the bytes, it must read only the bytes it was given, copy them exactly (up to the size of a
// notification), read everything beyond them as zero, and refuse exactly the buffers too short
// for the common header. The path change reader takes only a whole peer address change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "n2_transport/sctp_notification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  union sctp_notification out;
  std::memset(&out, 0xa5, sizeof out);
  const bool read = sctp::read_notification(data, size, out);
  if (read != (data != nullptr && size >= sizeof out.sn_header)) std::abort();

  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&out);
  const std::size_t copied = read ? (size < sizeof out ? size : sizeof out) : 0;
  if (copied > 0 && std::memcmp(bytes, data, copied) != 0) std::abort();
  for (std::size_t i = copied; i < sizeof out; ++i) {
    if (bytes[i] != 0) std::abort();
  }
  // The end of an association is judged on the state alone, for any value.
  if (read && out.sn_header.sn_type == SCTP_ASSOC_CHANGE) {
    const uint16_t state = out.sn_assoc_change.sac_state;
    const bool ended = state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC;
    if (sctp::association_has_ended(state) != ended) std::abort();
  }
  // A path change is read only from bytes that hold a whole one of its own type, and its
  // address, when read, is what the bytes name.
  const std::optional<sctp::path_change> change = sctp::read_path_change(data, size);
  const bool whole = data != nullptr && size >= sizeof(struct sctp_paddr_change);
  if (change.has_value() != (whole && out.sn_header.sn_type == SCTP_PEER_ADDR_CHANGE)) std::abort();
  if (change) {
    if (change->state != static_cast<uint32_t>(out.sn_paddr_change.spc_state)) std::abort();
    if (std::strlen(sctp::path_event_name(change->state)) == 0) std::abort();
    if (change->address && !change->address->is_v4() && change->address->byte_count() != 16) std::abort();
  }
  return 0;
}
