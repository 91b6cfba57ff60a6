#pragma once
// What the simulator says of itself as an AMF of a pool, and the commands that make it send
// the messages such an AMF sends on its own: a POST to /amf-sim/command whose body is one line
//
//   status                          AMFStatusIndication: every GUAMI it serves unavailable
//   overload-start ACTION PERCENT   OverloadStart (ACTION 0..3 or -, PERCENT 1..99 or -)
//   overload-stop                   OverloadStop
//   config-update [CAPACITY]        AMFConfigurationUpdate with its description (new capacity)
//   reset [RAN-UE-NGAP-ID ...]      NG Reset of the whole interface, or of the UEs named
//
// each sent to every association it has seen an uplink of, on stream 0.

#include <optional>
#include <string>

#include "ngap_pool_messages.h"

namespace amf_sim {

constexpr const char* command_path = "/amf-sim/command";

// "REGION:SET:POINTER[:BACKUP]" (decimal) into `out`; false when it is not one.
bool parse_guami(const std::string& text, ngap_pool_messages::served_guami& out);

// The message of a command line for the AMF `self` (whose capacity config-update may change);
// none with `error` set when the line is not a command.
std::optional<ngap_pool_messages::bytes> command_message(const std::string& line,
                                                         ngap_pool_messages::amf_description& self, std::string& error);

}  // namespace amf_sim
