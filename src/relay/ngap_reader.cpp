#include "relay/ngap_reader.h"

namespace ngap {

namespace {

// A cursor over [at, end) that refuses every read past the end.
struct cursor {
  const uint8_t* at;
  const uint8_t* end;

  std::size_t left() const { return static_cast<std::size_t>(end - at); }

  bool byte(uint8_t& out) {
    if (left() < 1) return false;
    out = *at++;
    return true;
  }

  bool u16(uint16_t& out) {
    if (left() < 2) return false;
    out = static_cast<uint16_t>(at[0] << 8 | at[1]);
    at += 2;
    return true;
  }

  // An aligned length determinant: one byte below 0x80, two bytes when the top bits are 10.
  // A fragmented length (top bits 11) is not read.
  bool length(std::size_t& out) {
    uint8_t first = 0;
    if (!byte(first)) return false;
    if ((first & 0x80) == 0) {
      out = first;
      return true;
    }
    if ((first & 0xc0) != 0x80) return false;
    uint8_t second = 0;
    if (!byte(second)) return false;
    out = static_cast<std::size_t>(first & 0x3f) << 8 | second;
    return true;
  }

  // `count` bytes as a sub-cursor, moving past them.
  bool take(std::size_t count, cursor& out) {
    if (left() < count) return false;
    out = cursor{at, at + count};
    at += count;
    return true;
  }

  // `count` bytes, most significant first.
  bool big_endian(std::size_t count, uint64_t& out) {
    if (left() < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) out = out << 8 | *at++;
    return true;
  }
};

// A constrained whole number whose octet count minus one sits in the top `bits` bits of the
// first byte, followed by the octets (aligned). The whole value must be used.
bool read_sized_integer(cursor value, unsigned bits, std::size_t max_octets, uint64_t& out) {
  uint8_t head = 0;
  if (!value.byte(head)) return false;
  const std::size_t octets = static_cast<std::size_t>(head >> (8 - bits)) + 1;
  if (octets > max_octets) return false;
  return value.big_endian(octets, out) && value.left() == 0;
}

bool read_ran_ue_ngap_id(cursor value, uint32_t& out) {
  uint64_t id = 0;
  if (!read_sized_integer(value, 2, 4, id)) return false;
  out = static_cast<uint32_t>(id);
  return true;
}

bool read_amf_ue_ngap_id(cursor value, uint64_t& out) { return read_sized_integer(value, 3, 5, out); }

// UE-NGAP-IDs: a choice of two bits. 0 is the pair (extension bit, presence bit of its
// extensions, then the AMF-UE-NGAP-ID's octet count in the next three bits, the octets, the
// RAN-UE-NGAP-ID's octet count in the top two bits of the next byte, its octets); 1 is an
// AMF-UE-NGAP-ID alone (its octet count in the three bits after the choice). Anything else,
// extensions included, is not read.
bool read_ue_ngap_ids(cursor value, outline& out) {
  uint8_t head = 0;
  if (!value.byte(head)) return false;
  const unsigned choice = head >> 6;
  if (choice == 0) {
    if ((head & 0x30) != 0) return false;  // an extension, or extensions present
    const std::size_t amf_octets = static_cast<std::size_t>((head >> 1) & 0x07) + 1;
    if (amf_octets > 5) return false;
    uint64_t amf_id = 0;
    uint8_t ran_head = 0;
    uint64_t ran_id = 0;
    if (!value.big_endian(amf_octets, amf_id) || !value.byte(ran_head)) return false;
    if (!value.big_endian(static_cast<std::size_t>(ran_head >> 6) + 1, ran_id) || value.left() != 0) return false;
    out.amf_ue_ngap_id = amf_id;
    out.ran_ue_ngap_id = static_cast<uint32_t>(ran_id);
    return true;
  }
  if (choice == 1) {
    const std::size_t amf_octets = static_cast<std::size_t>((head >> 3) & 0x07) + 1;
    if (amf_octets > 5) return false;
    uint64_t amf_id = 0;
    if (!value.big_endian(amf_octets, amf_id) || value.left() != 0) return false;
    out.amf_ue_ngap_id = amf_id;
    return true;
  }
  return false;
}

}  // namespace

std::optional<outline> read_outline(const uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return std::nullopt;
  cursor message{bytes, bytes + size};
  outline out;

  uint8_t choice = 0;
  if (!message.byte(choice)) return std::nullopt;
  switch (choice) {
    case 0x00: out.kind = pdu_kind::initiating; break;
    case 0x20: out.kind = pdu_kind::successful; break;
    case 0x40: out.kind = pdu_kind::unsuccessful; break;
    default: return std::nullopt;  // an extension of the choice, or not NGAP
  }
  uint8_t criticality = 0;
  std::size_t value_length = 0;
  cursor value{};
  if (!message.byte(out.procedure_code) || !message.byte(criticality) || !message.length(value_length) ||
      !message.take(value_length, value) || message.left() != 0) {
    return std::nullopt;
  }

  // The message value: an extension bit (then padding), and the container's IE count.
  uint8_t extension = 0;
  uint16_t ie_count = 0;
  if (!value.byte(extension) || (extension & 0x80) != 0 || !value.u16(ie_count)) return std::nullopt;
  for (uint16_t i = 0; i < ie_count; ++i) {
    uint16_t id = 0;
    uint8_t ie_criticality = 0;
    std::size_t ie_length = 0;
    cursor ie_value{};
    if (!value.u16(id) || !value.byte(ie_criticality) || !value.length(ie_length) || !value.take(ie_length, ie_value)) {
      return std::nullopt;
    }
    if (id == ie_ran_ue_ngap_id) {
      uint32_t ran_id = 0;
      if (out.ran_ue_ngap_id || !read_ran_ue_ngap_id(ie_value, ran_id)) return std::nullopt;
      out.ran_ue_ngap_id = ran_id;
    } else if (id == ie_amf_ue_ngap_id) {
      uint64_t amf_id = 0;
      if (out.amf_ue_ngap_id || !read_amf_ue_ngap_id(ie_value, amf_id)) return std::nullopt;
      out.amf_ue_ngap_id = amf_id;
    } else if (id == ie_ue_ngap_ids) {
      if (out.has_ue_identity() || !read_ue_ngap_ids(ie_value, out)) return std::nullopt;
    }
  }
  if (value.left() != 0) return std::nullopt;
  return out;
}

}  // namespace ngap
