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
  mutex_lock lock(load_report_mutex);
  for (int k = 0; k < amf_slot_count; ++k) {
    state.msg_len[k] = msg_len[k];
    state.pro_cap[k] = pro_cap[k];
    state.isall[k] = isall[k];
  }
  for (int i = 0; i < weight_count; ++i) state.weight[i] = weight[i];
  state.weights_computed = weights_computed;
  return state;
}

void amf_registry::adopt_control_state(const shared_control_state& state) {
  {
    mutex_lock lock(amf_registry_mutex);
    amf_ip_list = state.amf_ip_list;
    amf_ip = state.amf_ip;
    amf_port = state.amf_port;
  }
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
