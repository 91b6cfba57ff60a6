#pragma once
// The simulator's NGAP answers, as an AMF of a pool gives them: an NGSetupResponse to an
// NGSetupRequest, and a DownlinkNASTransport carrying a new AMF-UE-NGAP-ID (and the UE's
// RAN-UE-NGAP-ID) to an InitialUEMessage. Other messages get no answer.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "ngap_pool_messages.h"

namespace amf_sim {

// A real NGSetupResponse (AMF name "test-amf", PLMN 001/01, SST 1) that gNB stacks accept.
extern const char* const ng_setup_response_hex;

class ngap_answers {
 public:
  // AMF-UE-NGAP-IDs are given out from `first_id` on, one per InitialUEMessage.
  explicit ngap_answers(uint64_t first_id) : next_id(first_id) {}

  // The hex text of the answer to the uplink NGAP message `uplink_hex`; "" for none.
  std::string answer_to(const std::string& uplink_hex);

  // Its NGSetupResponse names the AMF, its GUAMIs and its capacity (before any answer).
  void describe_as(const ngap_pool_messages::amf_description& self) { described = self; }
  // It answers every NGSetupRequest with an NGSetupFailure (before any answer).
  void fail_ng_setup() { fails_setup = true; }

 private:
  std::atomic<uint64_t> next_id;
  std::optional<ngap_pool_messages::amf_description> described;
  bool fails_setup = false;
};

}  // namespace amf_sim
