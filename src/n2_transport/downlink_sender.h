#pragma once
// What the service API needs of the N2 side to deliver a downlink: one message on one
// association and stream. The SCTP server implements it; route tests give a fake.

#include <cstdint>

#include "n2_transport/bstrlib.h"

namespace sctp {

class downlink_sender {
 public:
  virtual ~downlink_sender() = default;
  // Any thread. 0 when handed to the transport, -1 otherwise (logged and counted by the
  // transport). On a failed send the byte string is destroyed and *payload set to none;
  // otherwise it stays the caller's.
  virtual int send_downlink(uint32_t assoc_id, uint16_t stream, tagbstring** payload) = 0;
};

}  // namespace sctp
