#include "relay/amf_picker.h"

#include <algorithm>

#include "relay/amf_registry.h"

namespace amf_application {

bool refused(const amf_choice& choice, const std::string& amf) {
  return std::find(choice.refused_by.begin(), choice.refused_by.end(), amf) != choice.refused_by.end();
}

std::vector<std::string> rotation_picker::list() { return registry.amf_ip_list_copy(); }

// The ejection forgets AMFs that left, so that one that comes back starts afresh.
void rotation_picker::list_changed(const std::vector<std::string>& list) {
  if (ejection != nullptr) ejection->keep_only(list);
}

choice_verdict rotation_picker::choose(const uplink_route&, choice_context& context, amf_choice& choice) {
  return choose_from(list(), context, choice);
}

choice_verdict rotation_picker::choose_from(const std::vector<std::string>& list, choice_context& context,
                                            amf_choice& choice) {
  if (list.empty()) return choice_verdict::none;
  const uint64_t size = list.size();
  const uint64_t position = sent % size;
  bool any_left = false;  // an AMF that has not refused the message
  for (uint64_t k = 0; k < size; ++k) {
    const std::string& amf = list[(position + k) % size];
    if (refused(choice, amf)) continue;
    any_left = true;
    // Room first: the ejection's answer gives a probe place away.
    if (!context.has_room(amf)) continue;
    if (ejection != nullptr && !ejection->may_take(amf, context.now)) continue;
    choice.address = amf;
    ++sent;
    return choice_verdict::go;
  }
  return any_left ? choice_verdict::wait : choice_verdict::none;
}

}  // namespace amf_application
