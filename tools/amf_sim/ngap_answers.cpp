/*
 * Reads the outline of an uplink and picks the reply by its procedure; unreadable input gives
 * empty text. For NG Setup the failure flag wins over a description, which wins over the fixed
 * response.
 */
#include "ngap_answers.h"

#include "ngap_messages.h"
#include "relay/ngap_reader.h"

namespace amf_sim {

const char* const ng_setup_response_hex =
    "2015002e0000040001000a0380746573742d616d6600600008000000f11001004000564001ff005000080000f11000000008";

std::string ngap_answers::answer_to(const std::string& uplink_hex) {
  const ngap_messages::bytes uplink = ngap_messages::from_hex(uplink_hex);
  const auto outline = ngap::read_outline(uplink.data(), uplink.size());
  if (!outline) return "";
  if (outline->is(ngap::pdu_kind::initiating, ngap::procedure_ng_setup)) {
    // NGSetupFailure: Cause misc, unspecified.
    if (fails_setup) return ngap_messages::to_hex(ngap_messages::message(ngap_messages::unsuccessful, 21, {{15, {0x8a}}}));
    if (described) return ngap_messages::to_hex(ngap_pool_messages::ng_setup_response(*described));
    return ng_setup_response_hex;
  }
  // Without a RAN-UE-NGAP-ID in the outline there is no answer, and no AMF-UE-NGAP-ID is used up.
  if (outline->is(ngap::pdu_kind::initiating, ngap::procedure_initial_ue_message) && outline->ran_ue_ngap_id) {
    return ngap_messages::to_hex(ngap_messages::downlink_nas_transport(next_id++, *outline->ran_ue_ngap_id));
  }
  return "";
}

}  // namespace amf_sim
