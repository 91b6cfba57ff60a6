#pragma once
// NGAP messages built the way a gNB or an AMF encodes them (aligned PER), for the simulators
// and the tests: the outer layer, the UE identities and opaque NAS bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace amf_sim::ngap_messages {

using bytes = std::vector<uint8_t>;

struct protocol_ie {
  uint16_t id;
  bytes value;  // the IE's encoded value
};

constexpr uint8_t initiating = 0x00;
constexpr uint8_t successful = 0x20;
constexpr uint8_t unsuccessful = 0x40;

// A whole message: the kind byte (above), the procedure code and its protocol IEs.
bytes message(uint8_t kind, uint8_t procedure, const std::vector<protocol_ie>& ies);

protocol_ie ran_ue_ngap_id(uint32_t id);
protocol_ie amf_ue_ngap_id(uint64_t id);
protocol_ie nas_pdu(std::size_t size);  // `size` opaque NAS bytes

bytes initial_ue_message(uint32_t ran_id);
bytes uplink_nas_transport(uint64_t amf_id, uint32_t ran_id);
bytes downlink_nas_transport(uint64_t amf_id, uint32_t ran_id);
bytes ue_context_release_complete(uint64_t amf_id, uint32_t ran_id);

std::string to_hex(const bytes& message);
bytes from_hex(const std::string& text);  // blanks and line ends are skipped; none if not hex

}  // namespace amf_sim::ngap_messages
