// The registry's state that the instances of a cluster share, taken whole for a peer that
// starts and put in place whole when a peer's answer comes.

#include "relay/amf_registry.h"

namespace amf_application {

amf_registry::shared_control_state amf_registry::control_state() {
  shared_control_state state;
  {
    mutex_lock lock(amf_registry_mutex);
    state.amf_ip_list = amf_ip_list;
    state.amf_ip = amf_ip;
    state.amf_port = amf_port;
  }
  static_cast<load_report_slots&>(state) = copy_load_report_slots();
  return state;
}

void amf_registry::adopt_control_state(const shared_control_state& state) {
  {
    mutex_lock lock(amf_registry_mutex);
    amf_ip_list = state.amf_ip_list;
    amf_ip = state.amf_ip;
    amf_port = state.amf_port;
  }
  put_load_report_slots(state);
}

}  // namespace amf_application
