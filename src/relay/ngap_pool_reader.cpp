/*
 * Decodes an NGAP message bit by bit into a `pool_message`. `read_pool_message` checks the outer
 * header, then cuts out each IE as a cursor of its own and hands it to `read_ie`, which picks a
 * decoder by message kind, procedure and IE id. IEs without a decoder are passed over unread. A
 * decoder that fails, finds bits left over or meets an IE it has already stored makes the whole
 * message come back as none.
 */
#include "relay/ngap_pool_reader.h"

#include "relay/ngap_reader.h"

namespace ngap {

namespace {

constexpr uint8_t initiating = 0x00;
constexpr uint8_t successful = 0x20;

// A bit cursor over [0, bits) of `data`; every read past the end fails.
class bit_cursor {
 public:
  bit_cursor(const uint8_t* data, std::size_t octets) : data(data), total(octets * 8) {}

  // Reads the highest bit first: 3 bits of 0xA0 (1010 0000) give 5. `at` never passes `total`, so
  // the subtraction cannot wrap, and a read that fails leaves the position where it was. `out`
  // holds 64 bits, so a larger `count` would lose the leading ones.
  bool bits(unsigned count, uint64_t& out) {
    if (total - at < count) return false;
    out = 0;
    for (unsigned i = 0; i < count; ++i, ++at) out = out << 1 | ((data[at / 8] >> (7 - at % 8)) & 1);
    return true;
  }
  template <typename T>
  bool bits_as(unsigned count, T& out) {
    uint64_t value = 0;
    if (!bits(count, value)) return false;
    out = static_cast<T>(value);
    return true;
  }
  // False for a 1 bit and at the end of the data alike. The decoders use it for extension and
  // optional-field flags whose content they cannot read.
  bool zero_bit() {
    uint64_t bit = 1;
    return bits(1, bit) && bit == 0;
  }
  // To the next octet; the padding must be zero.
  bool align() {
    uint64_t padding = 0;
    // At bit 3 of an octet this reads 5 bits of padding; on an octet boundary it reads none and
    // succeeds, even at the end.
    return bits(static_cast<unsigned>((8 - at % 8) % 8), padding) && padding == 0;
  }
  bool octets(std::size_t count, uint64_t& out) { return align() && bits(static_cast<unsigned>(count * 8), out); }
  // The value is used up: what is left is the zero padding of its last octet.
  bool finished() { return align() && at == total; }
  // The next `count` octets (aligned) as a cursor of their own, moving past them.
  bool take(std::size_t count, bit_cursor& out) {
    // The new cursor counts from its own bit 0. As it starts on an octet boundary, its alignment
    // matches that of the message.
    if (at % 8 != 0 || (total - at) / 8 < count) return false;
    out = bit_cursor(data + at / 8, count);
    at += count * 8;
    return true;
  }

 private:
  const uint8_t* data;
  std::size_t total;
  std::size_t at = 0;
};

// A length determinant of the outer layer: one octet, or two when the top bits are 10.
bool outer_length(bit_cursor& c, std::size_t& out) {
  uint64_t first = 0;
  if (!c.bits(8, first)) return false;
  if ((first & 0x80) == 0) {
    out = first;
    return true;
  }
  uint64_t second = 0;
  // Top bits 11 are refused. For 0x81 0x05 the low six bits of the first octet give 1, so the
  // length is 1 * 256 + 5 = 261; two octets reach 16383.
  if ((first & 0xc0) != 0x80 || !c.bits(8, second)) return false;
  out = (first & 0x3f) << 8 | second;
  return true;
}

bool read_plmn(bit_cursor& c, uint32_t& out) {
  uint64_t value = 0;
  // The three octets become one 24-bit number, first octet highest: 02 F8 39 gives 0x02F839.
  if (!c.octets(3, value)) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// AMFName: PrintableString (SIZE(1..150, ...)); an extended size is not read.
bool read_amf_name(bit_cursor& c, std::string& out) {
  uint64_t length = 0;
  // The field holds the size minus one, so 0 means one character and 149 means 150, which is why
  // the loop below includes `length`.
  if (!c.zero_bit() || !c.bits(8, length) || length > 149) return false;
  if (!c.align()) return false;
  out.clear();
  for (uint64_t i = 0; i <= length; ++i) {
    uint64_t character = 0;
    if (!c.bits(8, character)) return false;
    out.push_back(static_cast<char>(character));
  }
  return true;
}

// GUAMI: no extension, no IE extensions.
bool read_guami(bit_cursor& c, guami& out) {
  // The fields are read in the order they lie in the message, so the order of the `&&` terms
  // matters. Region, set and pointer make 24 bits together, which leaves the cursor on an octet
  // boundary.
  return c.zero_bit() && c.zero_bit() && read_plmn(c, out.plmn) && c.bits_as(8, out.region) &&
         c.bits_as(10, out.set) && c.bits_as(6, out.pointer);
}

// ServedGUAMIList, or UnavailableGUAMIList when `timer_option`: 1 to 256 items, each a GUAMI
// with an optional backup AMF name (the removal timer option must be absent).
bool read_guami_list(bit_cursor c, bool timer_option, std::vector<guami_item>& out) {
  uint64_t count = 0;
  // The count is stored minus one: 0 to 255 stand for 1 to 256 items, so a list that was read is
  // never empty.
  if (!c.octets(1, count)) return false;
  out.clear();
  for (uint64_t i = 0; i <= count; ++i) {
    guami_item item;
    uint64_t backup = 0;
    // The flags come before the content: extension, the timer option (in the unavailable list
    // only), backup name present, IE extensions. The name itself follows the GUAMI, so its flag is
    // kept until then.
    if (!c.zero_bit() || (timer_option && !c.zero_bit()) || !c.bits(1, backup) || !c.zero_bit() ||
        !read_guami(c, item.id)) {
      return false;
    }
    if (backup) {
      std::string name;
      if (!read_amf_name(c, name)) return false;
      item.backup_amf_name = name;
    }
    out.push_back(std::move(item));
  }
  return c.finished();
}

// PLMNSupportList: 1 to 12 PLMNs, each with 1 to 1024 S-NSSAIs.
bool read_plmn_support(bit_cursor c, std::vector<plmn_slices>& out) {
  uint64_t plmns = 0;
  // Four bits could say up to 16 PLMNs; values above 11 are refused to keep to 12.
  if (!c.bits(4, plmns) || plmns > 11) return false;
  out.clear();
  for (uint64_t p = 0; p <= plmns; ++p) {
    plmn_slices item;
    uint64_t slices = 0;
    // The slice count is also stored minus one, in two octets: 0 means one slice, 1023 means 1024.
    if (!c.zero_bit() || !c.zero_bit() || !read_plmn(c, item.plmn) || !c.octets(2, slices) || slices > 1023) return false;
    for (uint64_t s = 0; s <= slices; ++s) {
      s_nssai slice;
      uint64_t has_sd = 0;
      // Five flag bits and the 8-bit SST are read without padding between them, 13 bits in all;
      // only the SD, when present, starts on an octet boundary.
      if (!c.zero_bit() || !c.zero_bit() || !c.zero_bit() || !c.bits(1, has_sd) || !c.zero_bit() ||
          !c.bits_as(8, slice.sst)) {
        return false;
      }
      if (has_sd) {
        uint64_t sd = 0;
        if (!c.octets(3, sd)) return false;
        slice.sd = static_cast<uint32_t>(sd);
      }
      item.slices.push_back(slice);
    }
    out.push_back(std::move(item));
  }
  return c.finished();
}

bool read_five_g_s_tmsi(bit_cursor c, five_g_s_tmsi& out) {
  uint64_t tmsi = 0;
  // The two flags, set and pointer take 18 bits, so `octets` skips 6 bits of padding before the
  // four TMSI octets.
  if (!c.zero_bit() || !c.zero_bit() || !c.bits_as(10, out.set) || !c.bits_as(6, out.pointer) || !c.octets(4, tmsi)) {
    return false;
  }
  out.tmsi = static_cast<uint32_t>(tmsi);
  return c.finished();
}

// A constrained whole number of up to `max_octets` octets, their count minus one in `bits` bits.
bool read_sized(bit_cursor& c, unsigned bits, std::size_t max_octets, uint64_t& out) {
  uint64_t octets = 0;
  // With 3 bits and a maximum of 5, the bits 011 mean 4 octets, while 101 (6 octets) is refused.
  // The number itself starts on the next octet boundary.
  return c.bits(bits, octets) && octets < max_octets && c.octets(octets + 1, out);
}

// ResetType: the whole interface, or 1 to 65536 UEs by their AMF and/or RAN UE NGAP IDs.
bool read_reset_type(bit_cursor c, reset_scope& out) {
  uint64_t choice = 0;
  // Choice 0 is the whole interface and choice 1 the list of UEs; the other two values are
  // refused.
  if (!c.bits(2, choice)) return false;
  if (choice == 0) {
    out.whole_interface = true;
    return c.zero_bit() && c.finished();
  }
  if (choice != 1) return false;
  uint64_t count = 0;
  if (!c.octets(2, count)) return false;
  for (uint64_t i = 0; i <= count; ++i) {
    reset_ue ue;
    uint64_t has_amf = 0;
    uint64_t has_ran = 0;
    // Both IDs are optional, so an item may name a UE by either one, by both or by neither; absent
    // IDs stay unset in `ue`.
    if (!c.zero_bit() || !c.bits(1, has_amf) || !c.bits(1, has_ran) || !c.zero_bit()) return false;
    uint64_t id = 0;
    if (has_amf) {
      if (!read_sized(c, 3, 5, id)) return false;
      ue.amf_ue_ngap_id = id;
    }
    if (has_ran) {
      if (!read_sized(c, 2, 4, id)) return false;
      ue.ran_ue_ngap_id = static_cast<uint32_t>(id);
    }
    out.ues.push_back(ue);
  }
  return c.finished();
}

bool read_overload_response(bit_cursor c, uint8_t& action) {
  return c.zero_bit() && c.zero_bit() && c.bits_as(2, action) && c.finished();
}

bool read_reduction(bit_cursor c, uint8_t& percent) {
  uint64_t value = 0;
  // The field runs from 0 to 98 and stands for 1 to 99 percent, hence the 1 added below.
  if (!c.bits(7, value) || value > 98 || !c.finished()) return false;
  percent = static_cast<uint8_t>(value + 1);
  return true;
}

template <typename T>
bool once(std::optional<T>& slot, T value) {
  // A second IE of the same kind fails the message instead of replacing the first value.
  if (slot) return false;
  slot = std::move(value);
  return true;
}

// One IE of a message the pool reads; false when it is not understood.
bool read_ie(pool_message& out, uint16_t id, const bit_cursor& value) {
  // Both fields must be filled from the outer header before the first IE is read, since the same
  // id can mean something else in another message.
  const uint8_t kind = out.kind_byte;
  const uint8_t procedure = out.procedure_code;
  if (kind == initiating && procedure == procedure_initial_ue_message) {
    if (id == 26) {
      five_g_s_tmsi tmsi;
      return read_five_g_s_tmsi(value, tmsi) && once(out.tmsi, tmsi);
    }
    if (id == 3) {
      bit_cursor c = value;
      uint16_t set = 0;
      return c.bits_as(10, set) && c.finished() && once(out.amf_set_id, set);
    }
    // An IE that the pool has no use for is accepted without a look at its content, so it does not
    // cost the message.
    return true;
  }
  // The AMF describes itself in its answer to NG Setup and in its own configuration update, and
  // both are read into the same `description`.
  const bool describes_amf = (kind == successful && procedure == procedure_ng_setup) ||
                             (kind == initiating && procedure == procedure_amf_configuration_update);
  if (describes_amf) {
    amf_description& d = out.description;
    if (id == 1) {
      bit_cursor c = value;
      std::string name;
      return read_amf_name(c, name) && c.finished() && once(d.name, name);
    }
    if (id == 96) {
      std::vector<guami_item> guamis;
      return read_guami_list(value, false, guamis) && once(d.guamis, guamis);
    }
    if (id == 86) {
      bit_cursor c = value;
      uint8_t capacity = 0;
      return c.bits_as(8, capacity) && c.finished() && once(d.relative_capacity, capacity);
    }
    if (id == 80) {
      std::vector<plmn_slices> plmns;
      return read_plmn_support(value, plmns) && once(d.plmns, plmns);
    }
    return true;
  }
  if (kind == initiating && procedure == procedure_amf_status_indication && id == 120) {
    // The field is a plain vector, so `once` does not fit; a list that was read has at least one
    // item, which makes a non-empty vector the sign of a repeated IE.
    return out.unavailable.empty() && read_guami_list(value, true, out.unavailable);
  }
  if (kind == initiating && procedure == procedure_overload_start) {
    uint8_t read = 0;
    if (id == 2) return read_overload_response(value, read) && once(out.overload_start.action, read);
    if (id == 9) return read_reduction(value, read) && once(out.overload_start.reduction_percent, read);
    return true;
  }
  if (kind == initiating && procedure == procedure_ng_reset && id == 88) {
    reset_scope scope;
    return read_reset_type(value, scope) && once(out.reset, scope);
  }
  return true;
}

}  // namespace

std::optional<pool_message> read_pool_message(const uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return std::nullopt;
  bit_cursor message(bytes, size);
  pool_message out;
  uint64_t criticality = 0;
  std::size_t length = 0;
  // An empty cursor as a placeholder, since the class has no default constructor; `take` replaces
  // it.
  bit_cursor value(bytes, 0);
  // The length must cover exactly the rest of the buffer: both a cut-off message and one with
  // octets after its end are refused. Criticality is read only to move past it.
  if (!message.bits_as(8, out.kind_byte) || (out.kind_byte != 0x00 && out.kind_byte != 0x20 && out.kind_byte != 0x40) ||
      !message.bits_as(8, out.procedure_code) || !message.bits(8, criticality) || !outer_length(message, length) ||
      !message.take(length, value) || !message.finished()) {
    return std::nullopt;
  }
  uint64_t extension = 0;
  uint64_t ie_count = 0;
  // Only the top bit of the first octet, the extension flag, is checked. The next 16 bits are the
  // plain number of IEs, not stored minus one, so 0 is allowed and gives a message without IEs.
  if (!value.bits(8, extension) || (extension & 0x80) != 0 || !value.bits(16, ie_count)) return std::nullopt;
  for (uint64_t i = 0; i < ie_count; ++i) {
    uint64_t id = 0;
    std::size_t ie_length = 0;
    bit_cursor ie_value(bytes, 0);
    // `take` moves `value` past the whole IE before `read_ie` sees it, so the next IE is found
    // even when this one is not decoded.
    if (!value.bits(16, id) || !value.bits(8, criticality) || !outer_length(value, ie_length) ||
        !value.take(ie_length, ie_value) || !read_ie(out, static_cast<uint16_t>(id), ie_value)) {
      return std::nullopt;
    }
  }
  // Octets left after the announced number of IEs mean that count and length disagree, so the
  // message is refused.
  if (!value.finished()) return std::nullopt;
  return out;
}

}  // namespace ngap
