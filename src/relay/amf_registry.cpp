#include "relay/amf_registry.h"

std::mutex amf_registry_mutex;
std::vector<std::string> amf_ip_list;
std::string amf_ip;
uint32_t amf_port = 0;

namespace amf_application {
int64_t index = -1;

int64_t next_rotation_counter() {
  std::lock_guard<std::mutex> lock(amf_registry_mutex);
  return ++index;
}

bool pick_amf_address(int64_t counter, std::string& address) {
  std::lock_guard<std::mutex> lock(amf_registry_mutex);
  if (amf_ip_list.empty()) return false;
  uint64_t position = static_cast<uint64_t>(counter) % amf_ip_list.size();
  address = amf_ip_list[position];
  return true;
}

void set_current_amf(const std::string& address, uint32_t port) {
  std::lock_guard<std::mutex> lock(amf_registry_mutex);
  amf_ip = address;
  amf_port = port;
}
}  // namespace amf_application

std::mutex load_report_mutex;
int64_t msg_len[amf_slot_count] = {0, 0, 0, 0};
int64_t pro_cap[amf_slot_count] = {0, 0, 0, 0};
bool isall[amf_slot_count] = {false, false, false, false};
int32_t weight[weight_count] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
