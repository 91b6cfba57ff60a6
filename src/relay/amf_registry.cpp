#include "relay/amf_registry.h"

#include <utility>

namespace amf_application {

amf_registry registry;

int64_t amf_registry::next_rotation_counter() {
  mutex_lock lock(amf_registry_mutex);
  return ++index;
}

bool amf_registry::pick_amf_address(int64_t counter, std::string& address) {
  mutex_lock lock(amf_registry_mutex);
  if (amf_ip_list.empty()) return false;
  uint64_t position = static_cast<uint64_t>(counter) % amf_ip_list.size();
  address = amf_ip_list[position];
  return true;
}

std::vector<std::string> amf_registry::replace_amf_ip_list(std::vector<std::string> addresses) {
  mutex_lock lock(amf_registry_mutex);
  amf_ip_list.swap(addresses);
  return addresses;
}

std::vector<std::string> amf_registry::amf_ip_list_copy() {
  mutex_lock lock(amf_registry_mutex);
  return amf_ip_list;
}

void amf_registry::set_current_amf(const std::string& address, uint32_t port) {
  mutex_lock lock(amf_registry_mutex);
  amf_ip = address;
  amf_port = port;
}

amf_registry::TEST_rotation_state amf_registry::TEST_rotation() {
  mutex_lock lock(amf_registry_mutex);
  return {amf_ip_list, index};
}

void amf_registry::TEST_set_rotation(const TEST_rotation_state& state) {
  mutex_lock lock(amf_registry_mutex);
  amf_ip_list = state.amf_ip_list;
  index = state.index;
}

std::pair<std::string, uint32_t> amf_registry::TEST_current_amf() {
  mutex_lock lock(amf_registry_mutex);
  return {amf_ip, amf_port};
}

amf_registry::TEST_load_report_state amf_registry::TEST_load_reports() {
  mutex_lock lock(load_report_mutex);
  TEST_load_report_state state;
  for (int k = 0; k < amf_slot_count; ++k) {
    state.msg_len[k] = msg_len[k];
    state.pro_cap[k] = pro_cap[k];
    state.isall[k] = isall[k];
  }
  for (int i = 0; i < weight_count; ++i) state.weight[i] = weight[i];
  state.weights_computed = weights_computed;
  return state;
}

void amf_registry::TEST_set_load_reports(const TEST_load_report_state& state) {
  mutex_lock lock(load_report_mutex);
  for (int k = 0; k < amf_slot_count; ++k) {
    msg_len[k] = state.msg_len[k];
    pro_cap[k] = state.pro_cap[k];
    isall[k] = state.isall[k];
  }
  for (int i = 0; i < weight_count; ++i) weight[i] = state.weight[i];
  weights_computed = state.weights_computed;
}

}  // namespace amf_application
