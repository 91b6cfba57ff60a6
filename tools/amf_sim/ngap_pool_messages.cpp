/*
 * Encodes the NGAP messages an AMF of a pool sends about itself, plus an InitialUEMessage.
 * Builders pack their IE values through bit_writer, pair them with IE ids and pass the list to
 * ngap_messages::message with the message kind and procedure code; description_ies serves both
 * NGSetupResponse and AMFConfigurationUpdate. The caller keeps numbers in range and names, GUAMI
 * lists and slice lists non-empty, because put writes just the low bits it is asked for and sizes
 * go out as size minus one.
 */
#include "ngap_pool_messages.h"

namespace amf_sim::ngap_pool_messages {

namespace {

using ngap_messages::message;

constexpr uint8_t procedure_amf_configuration_update = 0;
constexpr uint8_t procedure_amf_status_indication = 1;
constexpr uint8_t procedure_ng_reset = 20;
constexpr uint8_t procedure_ng_setup = 21;
constexpr uint8_t procedure_overload_start = 22;
constexpr uint8_t procedure_overload_stop = 23;

// Bits written most significant first; `align` pads with zeros to the next octet.
class bit_writer {
 public:
  void put(uint64_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (used % 8 == 0) out.push_back(0);
      if ((value >> i) & 1) out.back() |= static_cast<uint8_t>(0x80 >> (used % 8));
      ++used;
    }
  }
  void align() { used = out.size() * 8; }
  void octets(const bytes& data) {
    align();
    out.insert(out.end(), data.begin(), data.end());
    used = out.size() * 8;
  }
  bytes done() {
    align();
    return out;
  }

 private:
  bytes out;
  std::size_t used = 0;
};

bytes plmn_octets(uint32_t plmn) {
  return {static_cast<uint8_t>(plmn >> 16), static_cast<uint8_t>(plmn >> 8), static_cast<uint8_t>(plmn)};
}

// AMFName: a PrintableString of 1 to 150 characters, extensible size.
void put_amf_name(bit_writer& w, const std::string& name) {
  w.put(0, 1);
  // The length is sent as size minus one: "amf" writes 2, and the longest name, 150, writes 149.
  w.put(name.size() - 1, 8);
  w.octets(bytes(name.begin(), name.end()));
}

void put_guami(bit_writer& w, const guami& id) {
  w.put(0, 2);  // extension bit, no IE extensions
  w.octets(plmn_octets(id.plmn));
  // Region, set and pointer fill three whole octets: 1, 1 and 0 give 01 00 40.
  w.put(id.region, 8);
  w.put(id.set, 10);
  w.put(id.pointer, 6);
}

// A list of GUAMIs with optional backup names; `timer_bit` adds the UnavailableGUAMIItem's
// removal timer option (never present).
bytes guami_list(const std::vector<served_guami>& guamis, bool timer_bit) {
  bit_writer w;
  w.octets({static_cast<uint8_t>(guamis.size() - 1)});
  for (const served_guami& item : guamis) {
    w.put(0, 1);
    if (timer_bit) w.put(0, 1);
    // This presence bit must match the condition that writes the name below, or what follows would
    // be read at the wrong offset.
    w.put(item.backup_amf_name.empty() ? 0 : 1, 1);
    w.put(0, 1);
    put_guami(w, item.id);
    if (!item.backup_amf_name.empty()) put_amf_name(w, item.backup_amf_name);
  }
  return w.done();
}

std::vector<protocol_ie> description_ies(const amf_description& amf) {
  std::vector<protocol_ie> ies = {amf_name(amf.name), served_guami_list(amf.guamis)};
  if (amf.capacity) ies.push_back(relative_amf_capacity(*amf.capacity));
  ies.push_back(plmn_support_list(amf.plmn, amf.slices));
  return ies;
}

}  // namespace

protocol_ie amf_name(const std::string& name) {
  bit_writer w;
  put_amf_name(w, name);
  return {1, w.done()};
}

protocol_ie served_guami_list(const std::vector<served_guami>& guamis) { return {96, guami_list(guamis, false)}; }

protocol_ie relative_amf_capacity(uint8_t capacity) { return {86, {capacity}}; }

protocol_ie plmn_support_list(uint32_t plmn, const std::vector<slice>& slices) {
  bit_writer w;
  w.put(0, 4);  // one PLMN
  w.put(0, 2);
  w.octets(plmn_octets(plmn));
  w.align();
  w.put(slices.size() - 1, 16);
  for (const slice& s : slices) {
    w.put(0, 2);  // SliceSupportItem: extension bit, no IE extensions
    w.put(0, 1);  // S-NSSAI: extension bit
    // A slice without `sd` takes 13 bits and the next starts right behind it. With `sd`, those 13
    // bits are padded to 16 before its three octets.
    w.put(s.sd ? 1 : 0, 1);
    w.put(0, 1);
    w.put(s.sst, 8);
    if (s.sd) w.octets({static_cast<uint8_t>(*s.sd >> 16), static_cast<uint8_t>(*s.sd >> 8), static_cast<uint8_t>(*s.sd)});
  }
  return {80, w.done()};
}

// The 2 + 10 + 6 leading bits are padded to three octets before the four of `tmsi`: set 1, pointer
// 0 and 0xc0ffee01 give 00 10 00 c0 ff ee 01.
protocol_ie five_g_s_tmsi(uint16_t set, uint8_t pointer, uint32_t tmsi) {
  bit_writer w;
  w.put(0, 2);
  w.put(set, 10);
  w.put(pointer, 6);
  w.octets({static_cast<uint8_t>(tmsi >> 24), static_cast<uint8_t>(tmsi >> 16), static_cast<uint8_t>(tmsi >> 8),
            static_cast<uint8_t>(tmsi)});
  return {26, w.done()};
}

protocol_ie amf_set_id(uint16_t set) {
  bit_writer w;
  w.put(set, 10);
  return {3, w.done()};
}

bytes ng_setup_response(const amf_description& amf) {
  return message(ngap_messages::successful, procedure_ng_setup, description_ies(amf));
}

bytes amf_configuration_update(const amf_description& amf) {
  return message(ngap_messages::initiating, procedure_amf_configuration_update, description_ies(amf));
}

bytes amf_status_indication(const std::vector<served_guami>& unavailable) {
  return message(ngap_messages::initiating, procedure_amf_status_indication, {{120, guami_list(unavailable, true)}});
}

bytes overload_start(std::optional<uint8_t> action, std::optional<uint8_t> reduction) {
  std::vector<protocol_ie> ies;
  if (action) {
    bit_writer w;
    w.put(0, 1);  // the choice: overloadAction
    w.put(0, 1);  // extension bit of the enumeration
    w.put(*action, 2);
    ies.push_back({2, w.done()});
  }
  if (reduction) {
    bit_writer w;
    // 1 to 99 is sent as 0 to 98: 50 becomes 49 in 7 bits, which pads to the octet 0x62.
    w.put(*reduction - 1, 7);
    ies.push_back({9, w.done()});
  }
  return message(ngap_messages::initiating, procedure_overload_start, ies);
}

bytes overload_stop() { return message(ngap_messages::initiating, procedure_overload_stop, {}); }

bytes ng_reset(const std::vector<reset_ue>& ues) {
  bit_writer w;
  if (ues.empty()) {
    w.put(0, 2);  // nG-Interface
    w.put(0, 1);  // reset-all, extension bit
  } else {
    // One UE with only RAN id 5 gives 40 00 00 20 05: the choice, the count minus one in two
    // octets, the presence bits with the length, and the id.
    w.put(1, 2);  // partOfNG-Interface
    w.align();
    w.put(ues.size() - 1, 16);
    for (const reset_ue& ue : ues) {
      w.put(0, 1);
      w.put(ue.amf_ue_id ? 1 : 0, 1);
      w.put(ue.ran_ue_id ? 1 : 0, 1);
      w.put(0, 1);
      // The ids follow in the order of their presence bits. The length minus one takes 3 bits for
      // the AMF id (up to 8 octets) and 2 bits for the RAN id (up to 4).
      for (int which = 0; which < 2; ++which) {
        const bool amf = which == 0;
        if (amf ? !ue.amf_ue_id : !ue.ran_ue_id) continue;
        uint64_t value = amf ? *ue.amf_ue_id : *ue.ran_ue_id;
        bytes octets;
        // Keeps the fewest octets, so 300 becomes 01 2c; testing at the end gives id 0 one octet,
        // so the length minus one never underflows.
        do {
          octets.insert(octets.begin(), static_cast<uint8_t>(value & 0xff));
          value >>= 8;
        } while (value != 0);
        w.put(octets.size() - 1, amf ? 3 : 2);
        w.octets(octets);
      }
    }
  }
  const protocol_ie cause{15, {0x40}};  // misc: unspecified
  return message(ngap_messages::initiating, procedure_ng_reset, {cause, {88, w.done()}});
}

bytes initial_ue_message(uint32_t ran_id, std::optional<s_tmsi> tmsi, std::optional<uint16_t> amf_set) {
  std::vector<protocol_ie> ies = {ngap_messages::ran_ue_ngap_id(ran_id), ngap_messages::nas_pdu(8)};
  if (tmsi) ies.push_back(five_g_s_tmsi(tmsi->set, tmsi->pointer, tmsi->tmsi));
  if (amf_set) ies.push_back(amf_set_id(*amf_set));
  return message(ngap_messages::initiating, 15, ies);
}

}  // namespace amf_sim::ngap_pool_messages
