#include "request_record.h"

#include <time.h>

#include <nlohmann/json.hpp>

namespace amf_sim {

std::string request_record(const http_request& request, std::optional<bool> dropped) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& entry : request.headers) headers[entry.first] = entry.second;  // a repeated name keeps its last value
  nlohmann::ordered_json record;
  record["method"] = request.method;
  record["path"] = request.target;
  record["headers"] = headers;
  // When it was recorded, so that the records of several simulators can be put in one order.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  record["received_ns"] = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  record["body"] = request.body;
  if (dropped) record["dropped"] = *dropped;
  if (request.refused) record["refused"] = true;  // only then, so that other records stay as they were
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace amf_sim
