/*
 * Reads the outer layer of an NGAP message and converts hex text. read_outline walks the bytes
 * with a cursor, cuts out the message value and then each element as a bounded part, and decodes
 * just the two UE identities. Any failed step gives up the whole message, so a caller gets no
 * half-filled outline.
 */
#include "sim_ngap.h"

namespace sim_ngap {

namespace {

constexpr uint16_t ie_amf_ue_ngap_id = 10;
constexpr uint16_t ie_ran_ue_ngap_id = 85;

// Reads forward through a block; every read fails once the block is used up.
class cursor {
 public:
  cursor(const uint8_t* bytes, std::size_t size) : at(bytes), left(size) {}
  bool byte(uint8_t& out) {
    if (left == 0) return false;
    out = *at++;
    --left;
    return true;
  }
  // An aligned length: one octet below 128, two octets below 16384.
  bool length(std::size_t& out) {
    uint8_t first = 0, second = 0;
    if (!byte(first)) return false;
    if ((first & 0x80) == 0) {
      out = first;
      return true;
    }
    if ((first & 0x40) != 0 || !byte(second)) return false;
    // The low six bits of the first octet are the high part: 0x81 0x2c gives 1 * 256 + 44 = 300.
    out = static_cast<std::size_t>(first & 0x3f) << 8 | second;
    return true;
  }
  // Cuts off the next `count` bytes as a cursor of their own, so reads in `part` cannot run into
  // what follows; nothing moves when too few are left.
  bool take(std::size_t count, cursor& part) {
    if (count > left) return false;
    part = cursor(at, count);
    at += count;
    left -= count;
    return true;
  }
  bool done() const { return left == 0; }

 private:
  const uint8_t* at;
  std::size_t left;
};

// A whole number whose octet count, less one, is in the top `bits` bits of its first octet.
bool sized_number(cursor value, unsigned bits, unsigned max_octets, uint64_t& out) {
  uint8_t head = 0;
  if (!value.byte(head)) return false;
  const unsigned octets = (head >> (8 - bits)) + 1u;
  if (octets > max_octets) return false;
  out = 0;
  for (unsigned i = 0; i < octets; ++i) {
    uint8_t octet = 0;
    if (!value.byte(octet)) return false;
    out = out << 8 | octet;
  }
  return value.done();
}

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<outline> read_outline(const uint8_t* bytes, std::size_t size) {
  cursor message(bytes, size);
  uint8_t choice = 0, procedure = 0, criticality = 0;
  if (!message.byte(choice) || !message.byte(procedure) || !message.byte(criticality)) return std::nullopt;
  if ((choice & 0x9f) != 0 || (choice >> 5) > 2) return std::nullopt;  // no extension, three kinds
  outline out;
  // Relies on pdu_kind listing its values in the order 0, 1, 2; 0x20 becomes `successful`.
  out.kind = static_cast<pdu_kind>(choice >> 5);
  out.procedure_code = procedure;

  std::size_t value_length = 0;
  cursor value(nullptr, 0);
  if (!message.length(value_length) || !message.take(value_length, value) || !message.done()) return std::nullopt;
  uint8_t extension = 0, count_high = 0, count_low = 0;
  if (!value.byte(extension) || !value.byte(count_high) || !value.byte(count_low)) return std::nullopt;
  const unsigned count = static_cast<unsigned>(count_high) << 8 | count_low;
  for (unsigned i = 0; i < count; ++i) {
    uint8_t id_high = 0, id_low = 0, ie_criticality = 0;
    std::size_t length = 0;
    cursor ie(nullptr, 0);
    // A count larger than the data holds fails here at the first missing byte; one too small is
    // caught by done() after the loop.
    if (!value.byte(id_high) || !value.byte(id_low) || !value.byte(ie_criticality) || !value.length(length) ||
        !value.take(length, ie)) {
      return std::nullopt;
    }
    const uint16_t id = static_cast<uint16_t>(id_high << 8 | id_low);
    uint64_t number = 0;
    if (id == ie_ran_ue_ngap_id) {
      // An identity that appears twice is refused, not overwritten; elements with other IDs are
      // skipped by their length.
      if (out.ran_ue_ngap_id || !sized_number(ie, 2, 4, number)) return std::nullopt;
      out.ran_ue_ngap_id = static_cast<uint32_t>(number);
    } else if (id == ie_amf_ue_ngap_id) {
      if (out.amf_ue_ngap_id || !sized_number(ie, 3, 5, number)) return std::nullopt;
      out.amf_ue_ngap_id = number;
    }
  }
  if (!value.done()) return std::nullopt;
  return out;
}

std::string to_hex(const uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0f];
  }
  return text;
}

bool from_hex(const std::string& text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  // Decoded apart and swapped in at the end, so a bad digit halfway leaves `bytes` alone. Empty
  // text succeeds with no bytes.
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high << 4 | low);
  }
  bytes.swap(decoded);
  return true;
}

}  // namespace sim_ngap
