/*
 * Encodes NGAP messages from the inside out: the helpers turn lengths and numbers into octets, the
 * IE builders wrap them with an id, and message() joins the IEs under one header. The named
 * messages differ only in kind, procedure code and IEs.
 */
#include "ngap_messages.h"

#include "sim_ngap.h"

namespace amf_sim::ngap_messages {

namespace {

void append_length(bytes& out, std::size_t length) {
  // Two-octet form: 300 (0x12c) becomes 81 2c. Its 14 bits hold lengths up to 16383, so callers
  // must stay below 16384.
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | (length >> 8 & 0x3f)));
    out.push_back(static_cast<uint8_t>(length & 0xff));
  }
}

bytes minimal_octets(uint64_t value) {
  bytes octets;
  // The loop runs at least once, so 0 still gives one octet, 00.
  do {
    octets.insert(octets.begin(), static_cast<uint8_t>(value & 0xff));
    value >>= 8;
  } while (value != 0);
  return octets;
}

// A constrained whole number: its octet count minus one in the top `bits` bits, then the octets.
bytes sized_integer(uint64_t value, unsigned bits) {
  // With bits = 2, 300 has the octets 01 2c, so the first byte is 1 << 6 and the result is 40 01
  // 2c. Two bits allow four octets, three allow eight.
  bytes octets = minimal_octets(value);
  bytes out = {static_cast<uint8_t>((octets.size() - 1) << (8 - bits))};
  out.insert(out.end(), octets.begin(), octets.end());
  return out;
}

}  // namespace

bytes message(uint8_t kind, uint8_t procedure, const std::vector<protocol_ie>& ies) {
  bytes value = {0x00, static_cast<uint8_t>(ies.size() >> 8), static_cast<uint8_t>(ies.size() & 0xff)};
  for (const protocol_ie& ie : ies) {
    value.push_back(static_cast<uint8_t>(ie.id >> 8));
    value.push_back(static_cast<uint8_t>(ie.id & 0xff));
    value.push_back(0x00);  // criticality: reject
    append_length(value, ie.value.size());
    value.insert(value.end(), ie.value.begin(), ie.value.end());
  }
  bytes out = {kind, procedure, 0x40};  // criticality: ignore
  append_length(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

protocol_ie ran_ue_ngap_id(uint32_t id) { return {85, sized_integer(id, 2)}; }
protocol_ie amf_ue_ngap_id(uint64_t id) { return {10, sized_integer(id, 3)}; }

protocol_ie nas_pdu(std::size_t size) {
  bytes value;
  append_length(value, size);
  for (std::size_t i = 0; i < size; ++i) value.push_back(static_cast<uint8_t>(0x7e + i));
  return {38, value};
}

bytes initial_ue_message(uint32_t ran_id) { return message(initiating, 15, {ran_ue_ngap_id(ran_id), nas_pdu(8)}); }

bytes uplink_nas_transport(uint64_t amf_id, uint32_t ran_id) {
  return message(initiating, 46, {amf_ue_ngap_id(amf_id), ran_ue_ngap_id(ran_id), nas_pdu(8)});
}

bytes downlink_nas_transport(uint64_t amf_id, uint32_t ran_id) {
  return message(initiating, 4, {amf_ue_ngap_id(amf_id), ran_ue_ngap_id(ran_id), nas_pdu(8)});
}

bytes ue_context_release_complete(uint64_t amf_id, uint32_t ran_id) {
  return message(successful, 41, {amf_ue_ngap_id(amf_id), ran_ue_ngap_id(ran_id)});
}

std::string to_hex(const bytes& message) { return sim_ngap::to_hex(message.data(), message.size()); }

bytes from_hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r') digits.push_back(c);
  }
  std::string decoded;
  // Text that is not hex gives the same empty result as empty text, so callers cannot tell them
  // apart.
  if (!sim_ngap::from_hex(digits, decoded)) return bytes();
  return bytes(decoded.begin(), decoded.end());
}

}  // namespace amf_sim::ngap_messages
