#pragma once
// The messages an AMF of a pool sends about itself (aligned PER), for the simulator and the
// tests: NGSetupResponse and AMFConfigurationUpdate with name, GUAMIs, capacity and slices,
// AMFStatusIndication, OverloadStart and OverloadStop, NG Reset; and the InitialUEMessage of
// a UE that carries a 5G-S-TMSI or an AMF Set ID.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ngap_messages.h"

namespace amf_sim::ngap_pool_messages {

using ngap_messages::bytes;
using ngap_messages::protocol_ie;

struct guami {
  uint32_t plmn = 0x00f110;  // the three PLMN octets
  uint8_t region = 1;
  uint16_t set = 1;     // 10 bits
  uint8_t pointer = 0;  // 6 bits
};

struct served_guami {
  guami id;
  std::string backup_amf_name;  // empty: none
};

struct slice {
  uint8_t sst = 1;
  std::optional<uint32_t> sd;  // 24 bits
};

struct amf_description {
  std::string name = "amf";
  std::vector<served_guami> guamis = {served_guami{}};
  std::optional<uint8_t> capacity = 255;
  uint32_t plmn = 0x00f110;
  std::vector<slice> slices = {slice{}};
};

// The IEs one at a time, for tests that build a message of their own.
protocol_ie amf_name(const std::string& name);
protocol_ie served_guami_list(const std::vector<served_guami>& guamis);
protocol_ie relative_amf_capacity(uint8_t capacity);
protocol_ie plmn_support_list(uint32_t plmn, const std::vector<slice>& slices);
protocol_ie five_g_s_tmsi(uint16_t set, uint8_t pointer, uint32_t tmsi);
protocol_ie amf_set_id(uint16_t set);

bytes ng_setup_response(const amf_description& amf);
bytes amf_configuration_update(const amf_description& amf);
bytes amf_status_indication(const std::vector<served_guami>& unavailable);
// `action` 0..3 (none: no OverloadResponse), `reduction` 1..99 (none: no reduction IE).
bytes overload_start(std::optional<uint8_t> action, std::optional<uint8_t> reduction);
bytes overload_stop();

struct reset_ue {
  std::optional<uint64_t> amf_ue_id;
  std::optional<uint32_t> ran_ue_id;
};
// The whole interface when `ues` is empty, else the UEs named.
bytes ng_reset(const std::vector<reset_ue>& ues);

struct s_tmsi {
  uint16_t set = 1;
  uint8_t pointer = 0;
  uint32_t tmsi = 0xc0ffee01;
};
// An InitialUEMessage with a 5G-S-TMSI and/or an AMF Set ID.
bytes initial_ue_message(uint32_t ran_id, std::optional<s_tmsi> tmsi, std::optional<uint16_t> amf_set);

}  // namespace amf_sim::ngap_pool_messages
