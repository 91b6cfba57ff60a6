#include "n2_transport/sctp_notification.h"

#include <cstring>

namespace sctp {

bool read_notification(const uint8_t* bytes, std::size_t length, union sctp_notification& out) {
  std::memset(&out, 0, sizeof out);
  if (bytes == nullptr || length < sizeof out.sn_header) return false;
  std::memcpy(&out, bytes, length < sizeof out ? length : sizeof out);
  return true;
}

}  // namespace sctp
