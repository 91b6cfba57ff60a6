#pragma once
// The process-wide AMF tables shared by the uplink and the service API.
//
// amf_registry_mutex guards amf_ip_list, amf_application::index, amf_ip and amf_port;
// load_report_mutex guards msg_len, pro_cap, isall and weight. Neither is held across network
// input or output, and the two are never held together.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr int amf_slot_count = 4;
constexpr int weight_count = 15;

extern std::mutex amf_registry_mutex;
extern std::vector<std::string> amf_ip_list;  // uplink rotation, in the order received
extern std::string amf_ip;                    // current AMF address (set and logged only)
extern uint32_t amf_port;                     // current AMF port (set and logged only)

namespace amf_application {
// Uplink rotation counter: incremented before each use, so the first message uses position 0.
// 64 bits wide so that the rotation runs on unchanged past 2147483647 messages.
extern int64_t index;

// Advances the counter under the lock and returns its new value.
int64_t next_rotation_counter();

// Copies the address at position counter modulo the list size, under the lock; false when
// the list is empty and there is no position to pick.
bool pick_amf_address(int64_t counter, std::string& address);

// Sets amf_ip and amf_port under the lock.
void set_current_amf(const std::string& address, uint32_t port);
}  // namespace amf_application

extern std::mutex load_report_mutex;
extern int64_t msg_len[amf_slot_count];
extern int64_t pro_cap[amf_slot_count];
extern bool isall[amf_slot_count];
extern int32_t weight[weight_count];  // entries 0..3 are the slots' weights; 4..14 never change
