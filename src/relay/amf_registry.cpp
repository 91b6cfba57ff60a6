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

}  // namespace amf_application
