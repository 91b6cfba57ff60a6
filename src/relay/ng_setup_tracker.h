#pragma once
// Which AMFs have had each association's NG Setup. A real AMF that never had NG Setup on an
// association drops every UE message of it, while its HTTP front still answers 200. So before
// the first UE message to an AMF on an association, an AMF that has not answered the
// association's NGSetupRequest gets the stored one replayed, and the UE messages wait for its
// answer, for a bounded time: after that they go on (the AMF is given up on for the wait).
//
// Any thread; one mutex guards the table; the engines wait on it without holding any other.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace amf_application {

class ng_setup_tracker {
 public:
  using clock = std::chrono::steady_clock;

  explicit ng_setup_tracker(clock::duration wait_bound) : wait_bound(wait_bound) {}

  enum class readiness {
    ready,    // the AMF answered
    wait,     // a request to it is under way: wait for its answer
    replay,   // it never had the request: the caller replays it now (it is marked under way)
    gave_up,  // no answer within the bound: bound UEs go on, new UEs avoid it
  };
  // May a UE message of `assoc` go to `amf` now? (A default `now` is read when needed.)
  readiness check(uint32_t assoc, const std::string& amf, clock::time_point now = {});
  // An NGSetupRequest of `assoc` is on its way to `amf` (fanned out, rotated or replayed).
  void request_sent(uint32_t assoc, const std::string& amf, clock::time_point now = {});
  // `amf` answered the NGSetupRequest of `assoc` (a downlink NG Setup answer from it).
  void answered(uint32_t assoc, const std::string& amf);
  // The request could not reach `amf`: there is no answer to wait for.
  void failed(uint32_t assoc, const std::string& amf);
  // Blocks until `amf` answered `assoc`'s request or the bound from its sending has passed.
  void wait_until_ready(uint32_t assoc, const std::string& amf);

  void forget_association(uint32_t assoc);
  // AMFs that left the list, or came back after an ejection: what they knew is unknown now.
  void forget_amf(const std::string& amf);

 private:
  struct state {
    bool answered = false;
    bool given_up = false;       // the bound passed (logged once)
    clock::time_point sent_at{};
  };
  readiness check_locked(uint32_t assoc, const std::string& amf, clock::time_point now)
      EXCLUSIVE_LOCKS_REQUIRED(mutex);

  const clock::duration wait_bound;
  annotated_mutex mutex;
  std::condition_variable_any changed;  // waited on with mutex held (unique_mutex_lock)
  std::map<std::pair<uint32_t, std::string>, state> states GUARDED_BY(mutex);
};

}  // namespace amf_application
