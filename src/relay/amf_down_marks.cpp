/*
 * Keeps the time each AMF was last marked down and judges by its age whether the AMF is still
 * avoided. An expired mark stays in the map until mark_up() or keep_only() erases it.
 */
#include "relay/amf_down_marks.h"

#include <algorithm>

namespace amf_application {

void amf_down_marks::mark_down(const std::string& amf, clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex);
  down_since[amf] = now;
}

bool amf_down_marks::is_down(const std::string& amf, clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = down_since.find(amf);
  // With a period of 5 s, a mark set at 10 s still holds at 14.9 s and no longer at 15 s.
  return found != down_since.end() && now - found->second < period;
}

bool amf_down_marks::mark_up(const std::string& amf) {
  std::lock_guard<std::mutex> lock(mutex);
  // An expired mark counts too, so this can return true after is_down() has already turned false.
  return down_since.erase(amf) > 0;
}

void amf_down_marks::keep_only(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = down_since.begin(); it != down_since.end();) {
    if (std::find(addresses.begin(), addresses.end(), it->first) == addresses.end()) {
      it = down_since.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace amf_application
