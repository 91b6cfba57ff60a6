#include "relay/amf_picker.h"

#include "relay/amf_registry.h"

namespace amf_application {

bool rotation_picker::is_down(const std::string& address, clock::time_point now) {
  auto at = down_until.find(address);
  return at != down_until.end() && at->second > now;
}

bool rotation_picker::pick(const uplink_route& route, amf_choice& choice) {
  const std::vector<std::string> list = registry.amf_ip_list_copy();
  if (list.empty()) return false;
  const uint64_t size = list.size();
  const uint64_t position = static_cast<uint64_t>(route.counter) % size;
  uint64_t chosen = position;  // when every AMF is down, the rotation's own
  {
    std::lock_guard<std::mutex> lock(down_mutex);
    const clock::time_point now = clock::now();
    for (uint64_t k = 0; k < size; ++k) {
      if (!is_down(list[(position + k) % size], now)) {
        chosen = (position + k) % size;
        break;
      }
    }
  }
  choice.address = list[chosen];
  choice.position = chosen;
  choice.tried = 1;
  return true;
}

bool rotation_picker::pick_again(const uplink_route&, amf_choice& choice) {
  const clock::time_point now = clock::now();
  const std::vector<std::string> list = registry.amf_ip_list_copy();
  std::lock_guard<std::mutex> lock(down_mutex);
  if (down_for.count() > 0) {
    for (auto at = down_until.begin(); at != down_until.end();) {
      at = at->second <= now ? down_until.erase(at) : std::next(at);
    }
    down_until[choice.address] = now + down_for;
  }
  const uint64_t size = list.size();
  for (uint64_t k = choice.tried; k < size; ++k) {
    const std::string& candidate = list[(choice.position + k) % size];
    if (candidate != choice.address && !is_down(candidate, now)) {
      choice.address = candidate;
      choice.tried = static_cast<uint32_t>(k + 1);
      return true;
    }
  }
  choice.tried = static_cast<uint32_t>(size);
  return false;
}

}  // namespace amf_application
