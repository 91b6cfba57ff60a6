/*
 * Counts every refusal, then asks the rate limiter, keyed by reason and source together, whether
 * to log it.
 */
#include "service_api/api_guard.h"

namespace service_api {

bool api_guard::refuse(const std::string& source, const char* reason, uint64_t* unlogged) const {
  counts.refused.add({counters::refusal::api_side, reason});
  return lines.should_log(std::string(reason) + " " + source, refusal_log::clock::now(), unlogged);
}

}  // namespace service_api
