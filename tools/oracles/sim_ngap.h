#pragma once
// The simulators' and load tools' own reading of NGAP and hex text, written apart from the
// relay's so that a fault in the relay's reader or codec is not mirrored by the tools that
// check it. Small on purpose: the outer layer of a message (aligned PER) with the two UE
// identities the simulators build, and lower-case hex.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sim_ngap {

enum class pdu_kind : uint8_t { initiating, successful, unsuccessful };

constexpr uint8_t procedure_downlink_nas_transport = 4;
constexpr uint8_t procedure_initial_ue_message = 15;
constexpr uint8_t procedure_ng_setup = 21;
constexpr uint8_t procedure_ue_context_release = 41;
constexpr uint8_t procedure_uplink_nas_transport = 46;

struct outline {
  pdu_kind kind = pdu_kind::initiating;
  uint8_t procedure_code = 0;
  std::optional<uint32_t> ran_ue_ngap_id;  // protocol IE 85
  std::optional<uint64_t> amf_ue_ngap_id;  // protocol IE 10

  bool is(pdu_kind k, uint8_t procedure) const { return kind == k && procedure_code == procedure; }
};

// The outline of `bytes[0..size)`, or none when its outer layer is not whole: cut short, a
// length the reader does not take (16 K and over), an unknown kind, bytes left over.
std::optional<outline> read_outline(const uint8_t* bytes, std::size_t size);

// Lower-case hex, two digits a byte.
std::string to_hex(const uint8_t* bytes, std::size_t size);
// The bytes of pairs of hex digits (either case); false, and `bytes` untouched, otherwise.
bool from_hex(const std::string& digits, std::string& bytes);

}  // namespace sim_ngap
