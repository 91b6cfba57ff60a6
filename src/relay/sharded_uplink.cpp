/*
 * Spreads the uplink over several engines and makes them look like one. Start, wake and halt go to
 * the engines in turn, and the figures are summed over them, or the maximum taken for the oldest
 * message. The vector never changes after construction, so it is read without a lock.
 */
#include "relay/sharded_uplink.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace amf_application {

sharded_uplink::sharded_uplink(std::vector<std::unique_ptr<pipelined_uplink>> engines) : engines(std::move(engines)) {
  // The parameter of the same name hides the member and has been moved from, so the check must go
  // through this.
  if (this->engines.empty()) throw std::invalid_argument("the sharded uplink needs at least one engine");
  for (const auto& engine : this->engines) {
    if (engine == nullptr) throw std::invalid_argument("the sharded uplink got an empty engine");
  }
}

int sharded_uplink::start() {
  for (const auto& engine : engines) {
    // Engines started before the one that failed keep running; the caller gets only the -1.
    if (engine->start() != 0) return -1;
  }
  return 0;
}

void sharded_uplink::wake() {
  for (const auto& engine : engines) engine->wake();
}

void sharded_uplink::log_held_at_exit() {
  // Stopped first, all of them, so that the count is the last uplink line.
  for (const auto& engine : engines) engine->halt();
  pipelined_uplink::log_held(waiting(), in_flight());
}

int64_t sharded_uplink::held() const {
  int64_t sum = 0;
  for (const auto& engine : engines) sum += engine->held();
  return sum;
}

int64_t sharded_uplink::in_flight() const {
  int64_t sum = 0;
  for (const auto& engine : engines) sum += engine->in_flight();
  return sum;
}

double sharded_uplink::oldest_held_seconds() {
  double oldest = 0;
  for (const auto& engine : engines) oldest = std::max(oldest, engine->oldest_held_seconds());
  return oldest;
}

}  // namespace amf_application
