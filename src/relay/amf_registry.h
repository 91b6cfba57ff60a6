#pragma once
// The AMF tables shared by the uplink and the service API, in one object that owns them and
// their two locks. The process has one: amf_application::registry.
//
// amf_registry_mutex guards amf_ip_list, index, amf_ip and amf_port; load_report_mutex
// guards msg_len, pro_cap, isall and weight. Neither is held across network input or output,
// and the two are never held together. The clang build checks every access against these
// annotations.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

constexpr int amf_slot_count = 4;
constexpr int weight_count = 15;

namespace amf_application {

class amf_registry {
 public:
  // Advances the rotation counter under the lock and returns its new value.
  int64_t next_rotation_counter() LOCKS_EXCLUDED(amf_registry_mutex);

  // Copies the address at position counter modulo the list size, under the lock; false when
  // the list is empty and there is no position to pick.
  bool pick_amf_address(int64_t counter, std::string& address) LOCKS_EXCLUDED(amf_registry_mutex);

  // Puts `addresses` in place of the whole list, in one step under the lock, and returns the
  // list it replaced: an uplink finds either the old list or the new one, never a part.
  // The counter goes on.
  std::vector<std::string> replace_amf_ip_list(std::vector<std::string> addresses) LOCKS_EXCLUDED(amf_registry_mutex);

  // A copy of the list, taken under the lock.
  std::vector<std::string> amf_ip_list_copy() LOCKS_EXCLUDED(amf_registry_mutex);

  // Sets amf_ip and amf_port under the lock.
  void set_current_amf(const std::string& address, uint32_t port) LOCKS_EXCLUDED(amf_registry_mutex);

  annotated_mutex amf_registry_mutex;
  std::vector<std::string> amf_ip_list GUARDED_BY(amf_registry_mutex);  // uplink rotation, in the order received
  // Uplink rotation counter: incremented before each use, so the first message uses
  // position 0. 64 bits wide so that the rotation runs on unchanged past 2147483647 messages.
  int64_t index GUARDED_BY(amf_registry_mutex) = -1;
  std::string amf_ip GUARDED_BY(amf_registry_mutex);       // current AMF address (set and logged only)
  uint32_t amf_port GUARDED_BY(amf_registry_mutex) = 0;    // current AMF port (set and logged only)

  annotated_mutex load_report_mutex;
  int64_t msg_len[amf_slot_count] GUARDED_BY(load_report_mutex) = {0, 0, 0, 0};
  int64_t pro_cap[amf_slot_count] GUARDED_BY(load_report_mutex) = {0, 0, 0, 0};
  bool isall[amf_slot_count] GUARDED_BY(load_report_mutex) = {false, false, false, false};
  // Entries 0..3 are the slots' weights; 4..14 never change.
  int32_t weight[weight_count] GUARDED_BY(load_report_mutex) = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // A round has computed the weights at least once (ALGORITHM = "OMF"): new UEs may go by them.
  bool weights_computed GUARDED_BY(load_report_mutex) = false;
};

// The process's registry.
extern amf_registry registry;

// The uplink's two steps on the process's registry.
inline int64_t next_rotation_counter() { return registry.next_rotation_counter(); }
inline bool pick_amf_address(int64_t counter, std::string& address) {
  return registry.pick_amf_address(counter, address);
}

}  // namespace amf_application
