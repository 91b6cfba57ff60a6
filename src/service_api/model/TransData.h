#pragma once
// The one JSON message model of the service API. Reading a body without "n2_data" takes it
// as a list of AMF addresses and collects every "ip" in amf_ip_list, which the list route
// then puts in place of the uplink rotation's list.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace org::openapitools::server::model {

class TransData {
 public:
  TransData();
  virtual ~TransData() = default;

  // A copy of the hex text of the NGAP message.
  std::string get_amf_data() const;

  std::string n2_data;                     // NGAP message as hex text (downlink)
  std::string ip_address;                  // reporting AMF's address (load report)
  int64_t current_message_queue_len = 0;   // reporting AMF's queue length (load report)
  double capability = 0.0;                 // reporting AMF's capability (load report)
  std::vector<std::string> amf_ip_list;    // every "ip" of a body read as an address list
};

// Writes an object whose only member is "n2_data".
void to_json(nlohmann::json& j, const TransData& data);

// Runs on the HTTP worker threads; touches no shared state. Throws the JSON library's
// exceptions on a value of the wrong shape (the addresses read so far are then of no use).
void from_json(const nlohmann::json& j, TransData& data);

}  // namespace org::openapitools::server::model
