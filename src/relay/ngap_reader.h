#pragma once
// A reader of the outer layer of an NGAP message (aligned PER), enough to route it: the kind
// of message, its procedure code and the UE identities among its protocol IEs. It decodes no
// IE it does not need and never reads past the bytes it is given.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ngap {

enum class pdu_kind : uint8_t { initiating, successful, unsuccessful };

// Procedure codes the relay routes on.
constexpr uint8_t procedure_downlink_nas_transport = 4;
constexpr uint8_t procedure_handover_resource_allocation = 13;
constexpr uint8_t procedure_initial_ue_message = 15;
constexpr uint8_t procedure_ng_reset = 20;
constexpr uint8_t procedure_ng_setup = 21;
constexpr uint8_t procedure_ran_configuration_update = 35;
constexpr uint8_t procedure_ue_context_release = 41;
constexpr uint8_t procedure_uplink_nas_transport = 46;

// Protocol IE ids the relay reads.
constexpr uint16_t ie_amf_ue_ngap_id = 10;
constexpr uint16_t ie_ran_ue_ngap_id = 85;
constexpr uint16_t ie_ue_ngap_ids = 114;

constexpr uint64_t amf_ue_ngap_id_max = (uint64_t{1} << 40) - 1;

struct outline {
  pdu_kind kind = pdu_kind::initiating;
  uint8_t procedure_code = 0;
  std::optional<uint32_t> ran_ue_ngap_id;  // IE 85, or the pair of IE 114
  std::optional<uint64_t> amf_ue_ngap_id;  // IE 10, or IE 114

  bool has_ue_identity() const { return ran_ue_ngap_id.has_value() || amf_ue_ngap_id.has_value(); }
  bool is(pdu_kind k, uint8_t procedure) const { return kind == k && procedure_code == procedure; }
};

// The outline of the message in `bytes[0..size)`, or none when its outer layer cannot be read
// whole: truncated, a fragmented length, an unknown kind or extension, trailing bytes, an ID
// of the wrong size or given twice. `bytes` may be null when `size` is 0.
std::optional<outline> read_outline(const uint8_t* bytes, std::size_t size);

}  // namespace ngap
