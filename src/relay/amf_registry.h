#pragma once
// The AMF tables shared by the uplink and the service API, in one object that owns them and
// their two locks. The relay's main creates one (amf_application::registry) and hands it to
// whoever uses it; every field is private, behind the operations below.
//
// amf_registry_mutex guards amf_ip_list, index, amf_ip and amf_port; load_report_mutex
// guards msg_len, pro_cap, isall, weight and weights_computed. Neither is held across network
// input or output, and the two are never held together. The clang build checks every access
// against these annotations.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process_frame/plugin_config.h"
#include "relay/relay_counters.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

constexpr int amf_slot_count = config::omf_slot_count;
constexpr int weight_count = 15;

namespace amf_application {

using slot_weight_values = std::array<int32_t, amf_slot_count>;

// What the load reports take from the configuration.
struct load_report_settings {
  std::array<std::string, amf_slot_count> slot_addresses;  // the address of each slot
  bool compute_weights = false;  // ALGORITHM = "OMF": a complete round computes the weights
};

enum class load_report_outcome {
  recorded_waiting,  // recorded (or matched no slot); not every slot has reported yet
  round_abandoned,   // the new round stopped at a slot whose capability is below 1
  round_updated,     // the new round ran to its end (weights computed when the flag is set)
};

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
  // Sets them in one step under the lock, and calls `before_and_after(old_ip, old_port,
  // new_ip, new_port)` while still holding it, so that the lines it writes are in the order
  // of the changes.
  template <typename Report>
  void change_current_amf(const std::string& address, uint32_t port, Report before_and_after)
      LOCKS_EXCLUDED(amf_registry_mutex) {
    mutex_lock lock(amf_registry_mutex);
    const std::string old_ip = amf_ip;
    const uint32_t old_port = amf_port;
    amf_ip = address;
    amf_port = port;
    before_and_after(old_ip, old_port, amf_ip, amf_port);
  }

  // Records one load report and, when it completes the set of slots, runs a new round (and
  // computes the weights when the settings say so); see load_report.h. One step under
  // load_report_mutex, logged on Logger::plugin_server().
  load_report_outcome record_load_report(const load_report_settings& settings, const std::string& ip_address,
                                         int64_t queue_len, double capability, relay_counters& counts)
      LOCKS_EXCLUDED(load_report_mutex);
  // The slots' weights once a complete round has computed them, else none.
  std::optional<slot_weight_values> computed_slot_weights() LOCKS_EXCLUDED(load_report_mutex);

  // The load-report slots with their weights, as one value.
  struct load_report_slots {
    std::array<int64_t, amf_slot_count> msg_len{};
    std::array<int64_t, amf_slot_count> pro_cap{};
    std::array<bool, amf_slot_count> isall{};
    std::array<int32_t, weight_count> weight{};
    bool weights_computed = false;
  };
  // What the instances of a cluster share: the list, the current AMF and the load-report
  // slots with their weights. Taken and put in place each in one step per lock
  // (relay/shared_control_state.cpp).
  struct shared_control_state : load_report_slots {
    std::vector<std::string> amf_ip_list;
    std::string amf_ip;
    uint32_t amf_port = 0;
  };
  shared_control_state control_state() LOCKS_EXCLUDED(amf_registry_mutex, load_report_mutex);
  void adopt_control_state(const shared_control_state& state) LOCKS_EXCLUDED(amf_registry_mutex, load_report_mutex);

  // Test hooks: the fields as they are, and set as given, each in one step under its lock.
  struct TEST_rotation_state {
    std::vector<std::string> amf_ip_list;
    int64_t index = -1;
  };
  using TEST_load_report_state = load_report_slots;
  TEST_rotation_state TEST_rotation() LOCKS_EXCLUDED(amf_registry_mutex);
  void TEST_set_rotation(const TEST_rotation_state& state) LOCKS_EXCLUDED(amf_registry_mutex);
  std::pair<std::string, uint32_t> TEST_current_amf() LOCKS_EXCLUDED(amf_registry_mutex);
  TEST_load_report_state TEST_load_reports() LOCKS_EXCLUDED(load_report_mutex);
  void TEST_set_load_reports(const TEST_load_report_state& state) LOCKS_EXCLUDED(load_report_mutex);

 private:
  load_report_slots copy_load_report_slots() LOCKS_EXCLUDED(load_report_mutex);
  void put_load_report_slots(const load_report_slots& slots) LOCKS_EXCLUDED(load_report_mutex);

  // The steps of a load report (load_report.cpp).
  bool record_in_slots(const load_report_settings& settings, const std::string& ip_address, int64_t queue_len,
                       double capability) EXCLUSIVE_LOCKS_REQUIRED(load_report_mutex);
  bool convert_capabilities() EXCLUSIVE_LOCKS_REQUIRED(load_report_mutex);
  bool compute_weights(const int64_t K[], double T) EXCLUSIVE_LOCKS_REQUIRED(load_report_mutex);

  annotated_mutex amf_registry_mutex;
  std::vector<std::string> amf_ip_list GUARDED_BY(amf_registry_mutex);  // uplink rotation, in the order received
  // Uplink rotation counter: incremented before each use, so the first message uses
  // position 0. 64 bits wide so that the rotation runs on unchanged past 2147483647 messages.
  int64_t index GUARDED_BY(amf_registry_mutex) = -1;
  std::string amf_ip GUARDED_BY(amf_registry_mutex);       // current AMF address (set and logged only)
  uint32_t amf_port GUARDED_BY(amf_registry_mutex) = 0;    // current AMF port (set and logged only)

  annotated_mutex load_report_mutex;
  int64_t msg_len[amf_slot_count] GUARDED_BY(load_report_mutex) = {};
  int64_t pro_cap[amf_slot_count] GUARDED_BY(load_report_mutex) = {};
  bool isall[amf_slot_count] GUARDED_BY(load_report_mutex) = {};
  // Entries 0..3 are the slots' weights; 4..14 never change.
  int32_t weight[weight_count] GUARDED_BY(load_report_mutex) = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // A round has computed the weights at least once (ALGORITHM = "OMF"): new UEs may go by them.
  bool weights_computed GUARDED_BY(load_report_mutex) = false;
};

// The process's registry, created before main like the other specified objects; only main
// names it, and hands it on.
extern amf_registry registry;

}  // namespace amf_application
