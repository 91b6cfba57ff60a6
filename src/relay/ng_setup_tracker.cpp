/*
 * Keeps a state per association and AMF: under way, answered or given up. The first `check` of an
 * unknown pair records it and tells that caller to replay; later ones are told to wait until
 * `answered`, `failed` or the passing of `wait_bound` settles it. `wait_until_ready` sleeps on
 * `changed`, which `answered` and `failed` notify after leaving the mutex.
 */
#include "relay/ng_setup_tracker.h"

#include "process_frame/logger.h"

namespace amf_application {

ng_setup_tracker::readiness ng_setup_tracker::check_locked(uint32_t assoc, const std::string& amf,
                                                           clock::time_point now) {
  auto at = states.find({assoc, amf});
  if (at == states.end()) {
    // Recorded before the caller replays, so a second caller gets `wait` instead of sending the
    // request again. A `now` equal to the clock's epoch means none was given.
    states[{assoc, amf}].sent_at = now == clock::time_point{} ? clock::now() : now;
    return readiness::replay;
  }
  state& s = at->second;
  // Tested before `given_up`, so an answer that comes after the bound still makes the AMF ready.
  if (s.answered) return readiness::ready;
  if (s.given_up) return readiness::gave_up;
  if (now == clock::time_point{}) now = clock::now();
  if (now - s.sent_at < wait_bound) return readiness::wait;
  s.given_up = true;
  Logger::plugin_app().warn(
      "AMF %s has not answered the NGSetupRequest of association %u in %lld ms: new UEs avoid it, bound UEs go on",
      amf.c_str(), assoc,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wait_bound).count()));
  return readiness::gave_up;
}

ng_setup_tracker::readiness ng_setup_tracker::check(uint32_t assoc, const std::string& amf, clock::time_point now) {
  mutex_lock lock(mutex);
  return check_locked(assoc, amf, now);
}

void ng_setup_tracker::request_sent(uint32_t assoc, const std::string& amf, clock::time_point now) {
  mutex_lock lock(mutex);
  state& s = states[{assoc, amf}];
  // A new request opens a new wait: an earlier answer or failure no longer counts.
  s.answered = false;
  s.given_up = false;
  s.sent_at = now == clock::time_point{} ? clock::now() : now;
}

void ng_setup_tracker::failed(uint32_t assoc, const std::string& amf) {
  {
    mutex_lock lock(mutex);
    state& s = states[{assoc, amf}];
    // An answer already received outranks a copy that could not be sent.
    if (s.answered) return;
    s.given_up = true;
  }
  changed.notify_all();
}

void ng_setup_tracker::answered(uint32_t assoc, const std::string& amf) {
  {
    mutex_lock lock(mutex);
    states[{assoc, amf}].answered = true;
  }
  changed.notify_all();
}

void ng_setup_tracker::wait_until_ready(uint32_t assoc, const std::string& amf) {
  unique_mutex_lock lock(mutex);
  auto at = states.find({assoc, amf});
  if (at == states.end()) return;
  // The bound runs from the sending, not from this call: if 300 ms of a 1000 ms bound have passed,
  // at most 700 ms are left to wait.
  const clock::time_point deadline = at->second.sent_at + wait_bound;
  for (;;) {
    auto found = states.find({assoc, amf});
    if (found == states.end() || found->second.answered || found->second.given_up) break;
    if (changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  check_locked(assoc, amf, clock::now());  // logs and settles a wait that ran out
}

void ng_setup_tracker::forget_association(uint32_t assoc) {
  mutex_lock lock(mutex);
  // Keys sort by association first and an empty name sorts before any other, so the association's
  // entries are one run starting here.
  for (auto at = states.lower_bound({assoc, std::string()}); at != states.end() && at->first.first == assoc;) {
    at = states.erase(at);
  }
}

void ng_setup_tracker::forget_amf(const std::string& amf) {
  mutex_lock lock(mutex);
  for (auto at = states.begin(); at != states.end();) {
    at = at->first.second == amf ? states.erase(at) : std::next(at);
  }
}

}  // namespace amf_application
