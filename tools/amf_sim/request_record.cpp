#include "request_record.h"

#include <nlohmann/json.hpp>

namespace amf_sim {

std::string request_record(const http_request& request) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& entry : request.headers) headers[entry.first] = entry.second;  // a repeated name keeps its last value
  nlohmann::ordered_json record;
  record["method"] = request.method;
  record["path"] = request.target;
  record["headers"] = headers;
  record["body"] = request.body;
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace amf_sim
