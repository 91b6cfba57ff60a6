/*
 * Turns text into the simulated AMF's GUAMIs and messages. parse_guami splits a colon-separated
 * GUAMI, while command_message reads one command line and returns the message encoded by
 * ngap_pool_messages. Both pass their numbers through whole, which holds them to the ranges the
 * encoder relies on. The AMF description outlives a command: a capacity given to config-update
 * stays in it for later ones.
 */
#include "pool_commands.h"

#include <sstream>
#include <vector>

namespace amf_sim {

namespace {

// Ten digits at most fit a 64-bit unsigned long, so std::stoul cannot throw there. `out` is
// written even on a value above `max`: "300" against 255 stores 300 and returns false.
bool whole(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(text);
  return out <= max;
}

}  // namespace

bool parse_guami(const std::string& text, ngap_pool_messages::served_guami& out) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  unsigned long region = 0, set = 0, pointer = 0;
  if (parts.size() < 3 || parts.size() > 4 || !whole(parts[0], 255, region) || !whole(parts[1], 1023, set) ||
      !whole(parts[2], 63, pointer)) {
    return false;
  }
  out.id.region = static_cast<uint8_t>(region);
  out.id.set = static_cast<uint16_t>(set);
  out.id.pointer = static_cast<uint8_t>(pointer);
  out.backup_amf_name = parts.size() == 4 ? parts[3] : "";
  // `out` is already filled here, so it counts only when the result is true: "1:2:3:" has an empty
  // fourth part and returns false.
  return parts.size() < 4 || (!parts[3].empty() && parts[3].size() <= 150);
}

std::optional<ngap_pool_messages::bytes> command_message(const std::string& line,
                                                         ngap_pool_messages::amf_description& self, std::string& error) {
  std::stringstream in(line);
  std::string verb;
  in >> verb;
  std::vector<std::string> args;
  for (std::string arg; in >> arg;) args.push_back(arg);
  unsigned long value = 0;
  if (verb == "status" && args.empty()) return ngap_pool_messages::amf_status_indication(self.guamis);
  if (verb == "overload-start" && args.size() == 2) {
    std::optional<uint8_t> action, percent;
    if (args[0] != "-") {
      if (!whole(args[0], 3, value)) {
        error = "bad overload action " + args[0];
        return std::nullopt;
      }
      action = static_cast<uint8_t>(value);
    }
    if (args[1] != "-") {
      // Zero is refused because the encoder sends the percentage minus one.
      if (!whole(args[1], 99, value) || value == 0) {
        error = "bad reduction " + args[1];
        return std::nullopt;
      }
      percent = static_cast<uint8_t>(value);
    }
    return ngap_pool_messages::overload_start(action, percent);
  }
  if (verb == "overload-stop" && args.empty()) return ngap_pool_messages::overload_stop();
  if (verb == "config-update" && args.size() <= 1) {
    if (args.size() == 1) {
      if (!whole(args[0], 255, value)) {
        error = "bad capacity " + args[0];
        return std::nullopt;
      }
      self.capacity = static_cast<uint8_t>(value);
    }
    return ngap_pool_messages::amf_configuration_update(self);
  }
  if (verb == "reset") {
    std::vector<ngap_pool_messages::reset_ue> ues;
    for (const std::string& arg : args) {
      if (!whole(arg, 0xffffffffUL, value)) {
        // One bad id rejects the whole command, so no reset goes out for just some of the UEs.
        error = "bad RAN-UE-NGAP-ID " + arg;
        return std::nullopt;
      }
      ues.push_back({std::nullopt, static_cast<uint32_t>(value)});
    }
    return ngap_pool_messages::ng_reset(ues);
  }
  // A known verb with the wrong number of arguments also ends here, such as status with one.
  error = "unknown command: " + line;
  return std::nullopt;
}

}  // namespace amf_sim
