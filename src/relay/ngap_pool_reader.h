#pragma once
// A reader of what an AMF pool's selection needs from NGAP messages (aligned PER): the
// 5G-S-TMSI and AMF Set ID of an InitialUEMessage, what an AMF says of itself in its
// NGSetupResponse and AMFConfigurationUpdate, the unavailable GUAMIs of an AMFStatusIndication,
// an OverloadStart's action and reduction, an OverloadStop, and the UEs an NG Reset names.
//
// Exact messages only: a truncated value, an extension, an IE given twice, non-zero padding or
// a trailing byte makes the whole message not understood (none), and the routing then treats
// it as if it carried none of these IEs. IEs it does not need are passed over unread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ngap {

constexpr uint8_t procedure_amf_configuration_update = 0;
constexpr uint8_t procedure_amf_status_indication = 1;
constexpr uint8_t procedure_overload_start = 22;
constexpr uint8_t procedure_overload_stop = 23;
constexpr uint8_t procedure_pws_cancel = 32;
constexpr uint8_t procedure_write_replace_warning = 51;

struct guami {
  uint32_t plmn = 0;  // the three PLMN octets as read
  uint8_t region = 0;
  uint16_t set = 0;     // 0..1023
  uint8_t pointer = 0;  // 0..63
  bool operator==(const guami& o) const {
    return plmn == o.plmn && region == o.region && set == o.set && pointer == o.pointer;
  }
  bool operator<(const guami& o) const {
    return std::array<uint32_t, 4>{plmn, region, set, pointer} < std::array<uint32_t, 4>{o.plmn, o.region, o.set, o.pointer};
  }
};

struct guami_item {
  guami id;
  std::optional<std::string> backup_amf_name;
};

struct s_nssai {
  uint8_t sst = 0;
  std::optional<uint32_t> sd;
  bool operator==(const s_nssai& o) const { return sst == o.sst && sd == o.sd; }
};

struct plmn_slices {
  uint32_t plmn = 0;
  std::vector<s_nssai> slices;
  bool operator==(const plmn_slices& o) const { return plmn == o.plmn && slices == o.slices; }
};

// What an AMF says of itself; each part only when its IE is present.
struct amf_description {
  std::optional<std::string> name;                   // IE 1
  std::optional<std::vector<guami_item>> guamis;     // IE 96
  std::optional<uint8_t> relative_capacity;          // IE 86
  std::optional<std::vector<plmn_slices>> plmns;     // IE 80
};

struct five_g_s_tmsi {
  uint16_t set = 0;
  uint8_t pointer = 0;
  uint32_t tmsi = 0;
};

struct overload {
  std::optional<uint8_t> action;             // IE 2: OverloadAction 0..3
  std::optional<uint8_t> reduction_percent;  // IE 9: 1..99
};

struct reset_ue {
  std::optional<uint64_t> amf_ue_ngap_id;
  std::optional<uint32_t> ran_ue_ngap_id;
};

struct reset_scope {
  bool whole_interface = false;
  std::vector<reset_ue> ues;  // partOfNG-Interface
};

// The pool's view of one message: its kind and procedure, and what was read for it.
struct pool_message {
  uint8_t kind_byte = 0;  // 0x00 initiating, 0x20 successful, 0x40 unsuccessful
  uint8_t procedure_code = 0;
  // InitialUEMessage
  std::optional<five_g_s_tmsi> tmsi;    // IE 26
  std::optional<uint16_t> amf_set_id;   // IE 3
  // NGSetupResponse, AMFConfigurationUpdate
  amf_description description;
  // AMFStatusIndication (IE 120)
  std::vector<guami_item> unavailable;
  // OverloadStart
  overload overload_start;
  // NG Reset (IE 88)
  std::optional<reset_scope> reset;
};

// The pool's view of `bytes[0..size)`, or none when a part it reads is not understood. Other
// messages give their kind and procedure alone.
std::optional<pool_message> read_pool_message(const uint8_t* bytes, std::size_t size);

}  // namespace ngap
