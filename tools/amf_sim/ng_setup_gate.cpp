/*
 * Reads the outline of each message and remembers the associations that sent an NGSetupRequest;
 * nothing removes one, so it stays open for the gate's lifetime.
 */
#include "ng_setup_gate.h"

#include "ngap_messages.h"
#include "sim_ngap.h"

namespace amf_sim {

bool ng_setup_gate::takes(const std::string& assoc, const std::string& n2_hex) {
  const ngap_messages::bytes message = ngap_messages::from_hex(n2_hex);
  const auto outline = sim_ngap::read_outline(message.data(), message.size());
  if (outline && outline->is(sim_ngap::pdu_kind::initiating, sim_ngap::procedure_ng_setup)) {
    set_up.insert(assoc);
    return true;
  }
  return set_up.count(assoc) > 0;
}

}  // namespace amf_sim
