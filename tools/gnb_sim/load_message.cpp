#include "load_message.h"

namespace {

// NGAP protocol values of the message and its information elements.
constexpr uint8_t procedure_uplink_nas_transport = 46;
constexpr uint16_t ie_amf_ue_ngap_id = 10;
constexpr uint16_t ie_ran_ue_ngap_id = 85;
constexpr uint16_t ie_nas_pdu = 38;
constexpr uint16_t ie_user_location = 121;
constexpr uint8_t criticality_reject = 0x00;
constexpr uint8_t criticality_ignore = 0x40;

// First bytes of the NAS payload container: the tag follows.
constexpr unsigned char tag_magic[4] = {0x4c, 0x6f, 0x61, 0x64};
constexpr std::size_t tag_size = sizeof tag_magic + 4 + 4 + 2 + 4;

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

// An unconstrained length determinant (aligned PER): one byte below 128, else two.
void put_length(std::string& out, std::size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x80 | (n >> 8));
    out += static_cast<char>(n & 0xff);
  }
}

void put_ie(std::string& out, uint16_t id, uint8_t criticality, const std::string& value) {
  put16(out, id);
  out += static_cast<char>(criticality);
  put_length(out, value.size());
  out += value;
}

std::string build(const load_tag& tag, std::size_t filler) {
  // One UE per (association, stream): its signalling stays on its stream, as a gNB's does.
  uint32_t ue = ((tag.association << 16) | tag.stream) + 1;
  std::string amf_ue_id(1, '\x60');  // four octets follow
  put32(amf_ue_id, ue);
  std::string ran_ue_id(1, '\xc0');  // four octets follow
  put32(ran_ue_id, ue);

  // A 5GMM UL NAS TRANSPORT, integrity protected, whose payload container starts with the tag.
  std::string container(reinterpret_cast<const char*>(tag_magic), sizeof tag_magic);
  put32(container, tag.run);
  put32(container, tag.association);
  put16(container, tag.stream);
  put32(container, tag.sequence);
  for (std::size_t i = 0; i < filler; ++i) container += static_cast<char>(i & 0xff);
  std::string nas = "\x7e\x02";
  put32(nas, tag.sequence * 2654435761u);  // message authentication code
  nas += static_cast<char>(tag.sequence & 0xff);
  nas.append("\x7e\x00\x67\x01", 4);  // plain 5GMM, UL NAS transport, payload type N1 SM
  put16(nas, static_cast<uint32_t>(container.size()));
  nas += container;
  std::string nas_pdu;
  put_length(nas_pdu, nas.size());
  nas_pdu += nas;

  // NR user location: PLMN 001/01, cell 1, TAC 1.
  static const std::string user_location("\x40\x00\xf1\x10\x00\x00\x00\x01\x00\x00\xf1\x10\x00\x00\x01", 15);

  std::string value("\x00\x00\x04", 3);  // no extension, four IEs
  put_ie(value, ie_amf_ue_ngap_id, criticality_reject, amf_ue_id);
  put_ie(value, ie_ran_ue_ngap_id, criticality_reject, ran_ue_id);
  put_ie(value, ie_nas_pdu, criticality_reject, nas_pdu);
  put_ie(value, ie_user_location, criticality_ignore, user_location);

  std::string pdu("\x00", 1);  // initiatingMessage
  pdu += static_cast<char>(procedure_uplink_nas_transport);
  pdu += static_cast<char>(criticality_ignore);
  put_length(pdu, value.size());
  pdu += value;
  return pdu;
}

// Reads an unconstrained length determinant at `at`; false when it does not fit.
bool get_length(const std::string& in, std::size_t& at, std::size_t& n) {
  if (at >= in.size()) return false;
  unsigned char first = static_cast<unsigned char>(in[at++]);
  if ((first & 0x80) == 0) {
    n = first;
  } else {
    if ((first & 0x40) != 0 || at >= in.size()) return false;
    n = (static_cast<std::size_t>(first & 0x3f) << 8) | static_cast<unsigned char>(in[at++]);
  }
  return n <= in.size() - at;
}

uint32_t get(const std::string& in, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

}  // namespace

std::size_t load_message_min_size() {
  static const std::size_t smallest = build(load_tag{}, 0).size();
  return smallest;
}

std::string load_message(const load_tag& tag, std::size_t size) {
  if (size < load_message_min_size()) size = load_message_min_size();
  if (size > load_message_max_size) size = load_message_max_size;
  std::size_t filler = size - load_message_min_size();
  std::string message = build(tag, filler);
  // Near 128 bytes a length determinant grows by a byte: take that byte off the filler.
  while (message.size() > size && filler > 0) message = build(tag, --filler);
  return message;
}

bool read_load_tag(const std::string& in, load_tag& tag) {
  if (in.size() < 3 || in[0] != 0x00 || static_cast<unsigned char>(in[1]) != procedure_uplink_nas_transport) {
    return false;
  }
  std::size_t at = 3, n = 0;
  if (!get_length(in, at, n) || n < 3) return false;
  const std::size_t end = at + n;
  unsigned ies = get(in, at + 1, 2);
  at += 3;
  for (unsigned i = 0; i < ies && at + 3 <= end; ++i) {
    uint16_t id = static_cast<uint16_t>(get(in, at, 2));
    at += 3;
    if (!get_length(in, at, n) || at + n > end) return false;
    if (id != ie_nas_pdu) {
      at += n;
      continue;
    }
    std::size_t nas_at = at, nas_length = 0;
    if (!get_length(in, nas_at, nas_length)) return false;
    // 7e 02 MAC(4) SQN(1) 7e 00 67 01 LENGTH(2) CONTAINER
    const std::size_t container_at = nas_at + 13;
    if (nas_length < 13 + tag_size || in.compare(container_at, sizeof tag_magic,
                                                 reinterpret_cast<const char*>(tag_magic), sizeof tag_magic) != 0) {
      return false;
    }
    std::size_t t = container_at + sizeof tag_magic;
    tag.run = get(in, t, 4);
    tag.association = get(in, t + 4, 4);
    tag.stream = static_cast<uint16_t>(get(in, t + 8, 2));
    tag.sequence = get(in, t + 10, 4);
    return true;
  }
  return false;
}
