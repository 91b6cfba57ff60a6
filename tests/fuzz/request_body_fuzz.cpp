// Feeds arbitrary text to the service API's body reading, as the route handlers do it: strict
// JSON parsing, then the TransData reader. Any text either reads or fails with the JSON
// library's exception (which the handlers answer with 400); nothing else may escape, and a
// body with "n2_data" never touches the AMF address list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/amf_registry.h"
#include "service_api/model/TransData.h"

using org::openapitools::server::model::TransData;

namespace {

std::size_t amf_list_size() {
  mutex_lock lock(amf_application::registry.amf_registry_mutex);
  return amf_application::registry.amf_ip_list.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    mutex_lock lock(amf_application::registry.amf_registry_mutex);
    amf_application::registry.amf_ip_list.clear();
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  try {
    TransData body;
    from_json(value, body);
  } catch (const nlohmann::json::exception&) {
  }
  if (value.is_object() && value.contains("n2_data") && amf_list_size() != 0) std::abort();
  return 0;
}
