/*
 * Holds the AMF list with its rotation counter, the current AMF, and the load-report slots, and
 * hands them out as copies that callers use without a lock. A rotation takes two calls:
 * next_rotation_counter() gives a number and pick_amf_address() turns it into an address. The lock
 * is released between them, so a number may be applied to a list that was replaced meanwhile.
 */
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
  // Size and element are read under one lock, so the position is in range whatever the counter:
  // with three addresses, counter 7 takes position 1.
  uint64_t position = static_cast<uint64_t>(counter) % amf_ip_list.size();
  address = amf_ip_list[position];
  return true;
}

std::vector<std::string> amf_registry::replace_amf_ip_list(std::vector<std::string> addresses) {
  mutex_lock lock(amf_registry_mutex);
  // The swap leaves the old list in the parameter, which the return moves out, so no address is
  // copied under the lock.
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
  // The next counter handed out is one higher: an index of -1 gives 0.
  index = state.index;
}

std::pair<std::string, uint32_t> amf_registry::TEST_current_amf() {
  mutex_lock lock(amf_registry_mutex);
  return {amf_ip, amf_port};
}

amf_registry::load_report_slots amf_registry::copy_load_report_slots() {
  mutex_lock lock(load_report_mutex);
  load_report_slots slots;
  for (int k = 0; k < amf_slot_count; ++k) {
    slots.msg_len[k] = msg_len[k];
    slots.pro_cap[k] = pro_cap[k];
    slots.isall[k] = isall[k];
  }
  for (int i = 0; i < weight_count; ++i) slots.weight[i] = weight[i];
  // Copied under the same lock as the weights, so the flag matches them.
  slots.weights_computed = weights_computed;
  return slots;
}

// Overwrites every field, so reports recorded since the given slots were copied are replaced too.
void amf_registry::put_load_report_slots(const load_report_slots& slots) {
  mutex_lock lock(load_report_mutex);
  for (int k = 0; k < amf_slot_count; ++k) {
    msg_len[k] = slots.msg_len[k];
    pro_cap[k] = slots.pro_cap[k];
    isall[k] = slots.isall[k];
  }
  for (int i = 0; i < weight_count; ++i) weight[i] = slots.weight[i];
  weights_computed = slots.weights_computed;
}

amf_registry::TEST_load_report_state amf_registry::TEST_load_reports() { return copy_load_report_slots(); }

void amf_registry::TEST_set_load_reports(const TEST_load_report_state& state) { put_load_report_slots(state); }

}  // namespace amf_application
