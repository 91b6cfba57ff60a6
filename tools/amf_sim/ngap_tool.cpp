// ngap_tool: NGAP messages with known UE identities for the scripted tests and the demo, and
// what the simulators' output holds.
//   ngap_tool initial RAN_ID...     gnb_sim --hold commands sending InitialUEMessages (stream 1)
//   ngap_tool initial-tmsi SET POINTER RAN_ID...  the same with a 5G-S-TMSI of that AMF set and pointer
//   ngap_tool config-ack            the gnb_sim command sending an AMFConfigurationUpdateAcknowledge (stream 0)
//   ngap_tool uplink AMF_ID RAN_ID  the gnb_sim command sending one UplinkNASTransport (stream 1)
//   ngap_tool downlink AMF_ID RAN_ID  the hex text of a DownlinkNASTransport
//   ngap_tool answers COUNT         < gnb_sim output: COUNT UplinkNASTransports per DownlinkNASTransport
//   ngap_tool received              < gnb_sim output: "KIND PROCEDURE AMF_UE_ID RAN_UE_ID" per message
//   ngap_tool recorded              < amf_sim record: "ASSOC PROCEDURE RAN_UE_ID" per request
// Identities a message does not carry print as "-"; KIND is 0, 32 or 64 (the first byte).

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ngap_messages.h"
#include "ngap_pool_messages.h"
#include "relay/ngap_reader.h"

namespace {

namespace build = amf_sim::ngap_messages;

template <typename T>
std::string or_dash(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "-";
}

std::optional<ngap::outline> outline_of_hex(const std::string& hex) {
  const build::bytes bytes = build::from_hex(hex);
  return ngap::read_outline(bytes.data(), bytes.size());
}

// The hex text of a gnb_sim "recv ... hex=..." line, or "".
std::string received_hex(const std::string& line) {
  if (line.rfind("recv ", 0) != 0) return "";
  const std::size_t at = line.find("hex=");
  return at == std::string::npos ? "" : line.substr(at + 4);
}

int usage() {
  std::cerr << "usage: ngap_tool initial RAN_ID... | initial-tmsi SET POINTER RAN_ID... | config-ack |\n"
               "                 uplink AMF_ID RAN_ID | downlink AMF_ID RAN_ID |\n"
               "                 answers COUNT | received | recorded\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::string line;
  if (command == "initial") {
    for (int i = 2; i < argc; ++i) {
      std::cout << "send 1 " << build::to_hex(build::initial_ue_message(std::strtoul(argv[i], nullptr, 10))) << "\n";
    }
  } else if (command == "initial-tmsi" && argc >= 4) {
    const amf_sim::ngap_pool_messages::s_tmsi tmsi{static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10) & 0x3ff),
                                                   static_cast<uint8_t>(std::strtoul(argv[3], nullptr, 10) & 0x3f)};
    for (int i = 4; i < argc; ++i) {
      const auto ran_id = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
      std::cout << "send 1 " << build::to_hex(amf_sim::ngap_pool_messages::initial_ue_message(ran_id, tmsi, {})) << "\n";
    }
  } else if (command == "config-ack" && argc == 2) {
    std::cout << "send 0 " << build::to_hex(build::message(build::successful, 0, {})) << "\n";
  } else if ((command == "uplink" || command == "downlink") && argc == 4) {
    const uint64_t amf_id = std::strtoull(argv[2], nullptr, 10);
    const auto ran_id = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    if (command == "uplink") {
      std::cout << "send 1 " << build::to_hex(build::uplink_nas_transport(amf_id, ran_id)) << "\n";
    } else {
      std::cout << build::to_hex(build::downlink_nas_transport(amf_id, ran_id)) << "\n";
    }
  } else if (command == "answers" && argc == 3) {
    const int count = std::atoi(argv[2]);
    while (std::getline(std::cin, line)) {
      const auto outline = outline_of_hex(received_hex(line));
      if (!outline || !outline->is(ngap::pdu_kind::initiating, ngap::procedure_downlink_nas_transport) ||
          !outline->amf_ue_ngap_id || !outline->ran_ue_ngap_id) {
        continue;
      }
      for (int i = 0; i < count; ++i) {
        std::cout << "send 1 "
                  << build::to_hex(build::uplink_nas_transport(*outline->amf_ue_ngap_id, *outline->ran_ue_ngap_id))
                  << "\n";
      }
    }
  } else if (command == "received") {
    while (std::getline(std::cin, line)) {
      const std::string hex = received_hex(line);
      if (hex.empty()) continue;
      const auto outline = outline_of_hex(hex);
      if (!outline) {
        std::cout << "unreadable\n";
        continue;
      }
      std::cout << static_cast<int>(build::from_hex(hex)[0]) << " " << static_cast<int>(outline->procedure_code) << " "
                << or_dash(outline->amf_ue_ngap_id) << " " << or_dash(outline->ran_ue_ngap_id) << "\n";
    }
  } else if (command == "recorded") {
    while (std::getline(std::cin, line)) {
      const auto request = nlohmann::json::parse(line, nullptr, false);
      if (!request.is_object() || !request.contains("path") || !request.contains("body")) continue;
      const std::string path = request["path"];
      const std::size_t last = path.rfind('/');
      const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : path.rfind('/', last - 1);
      const std::string assoc = before == std::string::npos ? "?" : path.substr(before + 1, last - before - 1);
      const auto body = nlohmann::json::parse(request["body"].get<std::string>(), nullptr, false);
      const std::string hex = body.is_object() && body.contains("n2_data") ? body["n2_data"].get<std::string>() : "";
      const auto outline = outline_of_hex(hex);
      if (!outline) {
        std::cout << assoc << " unreadable -\n";
        continue;
      }
      std::cout << assoc << " " << static_cast<int>(outline->procedure_code) << " " << or_dash(outline->ran_ue_ngap_id)
                << "\n";
    }
  } else {
    return usage();
  }
  return 0;
}
