/*
 * Writes the shared control state as JSON, reads it back, and goes through the peers until one of
 * them supplies a copy for the local registry. Writer and reader must agree on the keys: one added
 * to the writer alone is ignored, one added to the reader alone makes every older text unusable.
 */
#include "service_api/cluster_state.h"

#include <nlohmann/json.hpp>

#include "process_frame/logger.h"

using shared_state = amf_application::amf_registry::shared_control_state;

std::string control_state_json(const shared_state& state) {
  nlohmann::json value;
  value["amf_ip_list"] = state.amf_ip_list;
  value["amf_ip"] = state.amf_ip;
  value["amf_port"] = state.amf_port;
  value["msg_len"] = state.msg_len;
  value["pro_cap"] = state.pro_cap;
  value["isall"] = state.isall;
  value["weight"] = state.weight;
  value["weights_computed"] = state.weights_computed;
  return value.dump();
}

bool control_state_from_json(const std::string& text, shared_state& state) {
  try {
    const nlohmann::json value = nlohmann::json::parse(text);
    // The values go into a local first and reach the caller in one move after the last key was
    // read, so a missing key or a wrong type leaves `state` as it was.
    shared_state read;
    read.amf_ip_list = value.at("amf_ip_list").get<std::vector<std::string>>();
    read.amf_ip = value.at("amf_ip").get<std::string>();
    read.amf_port = value.at("amf_port").get<uint32_t>();
    read.msg_len = value.at("msg_len").get<decltype(read.msg_len)>();
    read.pro_cap = value.at("pro_cap").get<decltype(read.pro_cap)>();
    read.isall = value.at("isall").get<decltype(read.isall)>();
    read.weight = value.at("weight").get<decltype(read.weight)>();
    read.weights_computed = value.at("weights_computed").get<bool>();
    state = std::move(read);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool fetch_control_state(cluster_peers& peers, amf_application::amf_registry& registry) {
  for (uint32_t instance : peers.instances()) {
    const peer_answer answer = peers.exchange(instance, "GET", cluster_state_path, "");
    shared_state state;
    // No answer (status 0), another status and a 200 with an unreadable body all lead on to the
    // next peer.
    if (answer.status == 200 && control_state_from_json(answer.body, state)) {
      registry.adopt_control_state(state);
      Logger::plugin_server().info("Control state taken from instance %u: %zu AMF addresses", instance,
                                   state.amf_ip_list.size());
      return true;
    }
    Logger::plugin_server().warn("Control state not taken from instance %u: %s", instance,
                                 answer.answered() ? ("status " + std::to_string(answer.status)).c_str()
                                                   : answer.error.c_str());
  }
  return false;
}
