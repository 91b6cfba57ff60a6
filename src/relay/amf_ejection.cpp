#include "relay/amf_ejection.h"

#include <algorithm>
#include <set>

#include "process_frame/logger.h"

namespace amf_application {

namespace {

bool on_list(const std::vector<std::string>& list, const std::string& amf) {
  return std::find(list.begin(), list.end(), amf) != list.end();
}

}  // namespace

amf_ejection::amf_ejection(const ejection_settings& settings) : settings(settings) {}

// A `now` of the clock's epoch stands for "now, read only if needed": most AMFs have no
// record, and a clock read is a system call in some sandboxes.
amf_ejection::clock::time_point amf_ejection::resolved(clock::time_point now) {
  return now == clock::time_point{} ? clock::now() : now;
}

bool amf_ejection::held_back(const record& r, clock::time_point now) const {
  if (!r.ejected) return false;
  if (now < r.ejected_until) return true;
  return r.probing && now - r.probe_started < settings.probe_bound;
}

bool amf_ejection::is_up(const std::string& amf) const {
  auto found = records.find(amf);
  return found == records.end() || !found->second.ejected;
}

std::chrono::milliseconds amf_ejection::ejection_time(uint32_t ejections_in_row) const {
  return std::min(settings.base_time * ejections_in_row, settings.max_time);
}

bool amf_ejection::may_take(const std::string& amf, clock::time_point now) {
  {
    mutex_lock lock(mutex);
    auto found = records.find(amf);
    if (found == records.end() || !found->second.ejected) return true;
    record& r = found->second;
    now = resolved(now);
    if (held_back(r, now)) return false;
    r.probing = true;
    r.probe_started = now;
  }
  Logger::plugin_app().info("AMF %s is probed after its ejection", amf.c_str());
  return true;
}

bool amf_ejection::is_ejected(const std::string& amf, clock::time_point now) {
  mutex_lock lock(mutex);
  auto found = records.find(amf);
  return found != records.end() && found->second.ejected && held_back(found->second, resolved(now));
}

bool amf_ejection::answered(const std::string& amf) {
  {
    mutex_lock lock(mutex);
    auto found = records.find(amf);
    if (found == records.end()) return false;
    record& r = found->second;
    const bool was_out = r.ejected;
    r.failures_in_row = 0;
    r.ejections_in_row = 0;
    r.ejected = false;
    r.probing = false;
    r.warned_last_up = false;
    if (!was_out) return false;
  }
  // An answer of an exchange that started before the ejection proves as much as a probe's.
  Logger::plugin_app().info("AMF %s is back after a probe", amf.c_str());
  return true;
}

void amf_ejection::transport_failure(const std::string& amf, const std::vector<std::string>& list,
                                     clock::time_point now) {
  // An AMF off the list gets no record: nothing would forget it.
  if (settings.base_time.count() <= 0 || !on_list(list, amf)) return;
  now = resolved(now);
  enum class said { nothing, ejected, last_up } outcome = said::nothing;
  uint32_t failures = 0;
  std::chrono::milliseconds lasting{0};
  {
    mutex_lock lock(mutex);
    record& r = records[amf];
    if (r.failures_in_row < UINT32_MAX) ++r.failures_in_row;
    failures = r.failures_in_row;
    bool eject = false;
    if (r.ejected) {
      // Late failures of exchanges started before the ejection change nothing; once the time
      // has run out, a failure is the probe's (or as good as one): out again, for longer.
      eject = !(now < r.ejected_until);
    } else if (r.failures_in_row >= settings.failures_to_eject) {
      bool another_up = false;
      for (const std::string& other : list) {
        if (other != amf && is_up(other)) another_up = true;
      }
      if (another_up) {
        eject = true;
      } else if (!r.warned_last_up) {
        r.warned_last_up = true;
        outcome = said::last_up;
      }
    }
    if (eject) {
      // Past the cap the multiplier no longer grows, so it cannot overflow.
      if (ejection_time(r.ejections_in_row) < settings.max_time) ++r.ejections_in_row;
      lasting = ejection_time(r.ejections_in_row);
      r.ejected = true;
      r.ejected_until = now + lasting;
      r.probing = false;
      ++r.ejections;
      outcome = said::ejected;
    }
  }
  if (outcome == said::ejected) {
    Logger::plugin_app().warn("AMF %s is ejected for %lld s after %u transport failures in a row", amf.c_str(),
                              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(lasting).count()),
                              failures);
  } else if (outcome == said::last_up) {
    Logger::plugin_app().warn("AMF %s fails but is the last AMF up: not ejected", amf.c_str());
  }
}

bool amf_ejection::all_ejected(const std::vector<std::string>& list, clock::time_point now) {
  mutex_lock lock(mutex);
  if (list.empty()) return false;
  for (const std::string& amf : list) {
    auto found = records.find(amf);
    if (found == records.end() || !found->second.ejected) return false;
    now = resolved(now);
    if (!held_back(found->second, now)) return false;
  }
  return true;
}

void amf_ejection::keep_only(const std::vector<std::string>& list) {
  mutex_lock lock(mutex);
  for (auto it = records.begin(); it != records.end();) {
    it = on_list(list, it->first) ? std::next(it) : records.erase(it);
  }
}

std::vector<amf_ejection::amf_state> amf_ejection::states(const std::vector<std::string>& list) {
  std::vector<amf_state> out;
  std::set<std::string> seen;
  mutex_lock lock(mutex);
  for (const std::string& amf : list) {
    if (!seen.insert(amf).second) continue;
    auto found = records.find(amf);
    if (found == records.end()) {
      out.push_back({amf, true, 0});
    } else {
      out.push_back({amf, !found->second.ejected, found->second.ejections});
    }
  }
  return out;
}

}  // namespace amf_application
