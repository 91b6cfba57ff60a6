// Feeds arbitrary text to the service API's body reading, as the route handlers do it: strict
// JSON parsing, then the TransData reader. Any text either reads or fails with the JSON
// library's exception (which the handlers answer with 400); nothing else may escape, and no
// body, address lists included, touches the AMF address list: only the list route does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/amf_registry.h"
#include "service_api/model/TransData.h"

using org::openapitools::server::model::TransData;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> before = {"127.0.0.2"};
  amf_application::registry.replace_amf_ip_list(before);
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
  if (amf_application::registry.amf_ip_list_copy() != before) std::abort();
  return 0;
}
