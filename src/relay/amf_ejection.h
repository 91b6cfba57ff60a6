#pragma once
// Outlier detection over the AMF list: an AMF whose exchanges fail at the transport level
// several times in a row is ejected, so that exchanges free to choose their AMF go elsewhere.
// The ejection lasts the base time times the number of ejections in a row, up to a cap. When
// it has run out, one exchange is let through as a probe: an answer takes the AMF back, a
// failure ejects it again at once, for longer. The last AMF of the list that is up is never
// ejected: a relay with every AMF ejected would send nothing at all.
//
// Any HTTP answer, whatever its status, is a success: the AMF is there. Transport failures are
// a time-out or a reset after sending, a refused connection and a connect failure.
//
// Any thread. One mutex guards the states; it is never held while logging or calling out.
// With a base time of 0 nothing is ever ejected. A `now` left at its default is read from the
// clock only when an AMF's record needs it.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/annotated_mutex.h"

namespace amf_application {

struct ejection_settings {
  uint32_t failures_to_eject = 3;                // PLUGIN.UPLINK.EJECT_AFTER_FAILURES
  std::chrono::milliseconds base_time{5000};     // PLUGIN.UPLINK.AMF_DOWN_SECONDS (0: no ejection)
  std::chrono::milliseconds max_time{300000};    // PLUGIN.UPLINK.EJECT_MAX_SECONDS
  std::chrono::milliseconds probe_bound{15000};  // a probe that tells no outcome in this time frees the probe place again
};

class amf_ejection {
 public:
  using clock = std::chrono::steady_clock;

  explicit amf_ejection(const ejection_settings& settings);

  // May an exchange that is free to choose its AMF go to `amf` now? True when it is up; when
  // its ejection has run out and no probe is under way, true once: that exchange is the probe.
  bool may_take(const std::string& amf, clock::time_point now = {});

  // Ejected and not (yet) probe-able: what new UEs and the fan-out avoid. No side effect.
  bool is_ejected(const std::string& amf, clock::time_point now = {});

  // The outcome of one exchange with `amf` (probe or not). `list` is the current AMF list,
  // for "never eject the last AMF that is up". answered() returns true when the AMF was
  // ejected or probing and is now back up.
  bool answered(const std::string& amf);
  void transport_failure(const std::string& amf, const std::vector<std::string>& list,
                         clock::time_point now = {});

  // Every AMF of `list` ejected (and none probe-able): for /healthz "no AMF available". False
  // for an empty list, which the health check reports on its own.
  bool all_ejected(const std::vector<std::string>& list, clock::time_point now = {});

  // The AMF list was replaced: forget AMFs no longer on it, their ejection counts too.
  void keep_only(const std::vector<std::string>& list);

  struct amf_state {
    std::string amf;
    bool up;             // not ejected; an AMF whose ejection ran out is up only once its probe answers
    uint64_t ejections;  // since it joined the list (an AMF that leaves it starts again from 0)
  };
  // For /metrics: every AMF of `list`, once each, in list order.
  std::vector<amf_state> states(const std::vector<std::string>& list);

 private:
  struct record {
    uint32_t failures_in_row = 0;   // transport failures since the last answer
    uint32_t ejections_in_row = 0;  // the multiplier of the base time; 0 once an answer came
    bool ejected = false;
    clock::time_point ejected_until{};
    bool probing = false;              // a probe place was given and has told no outcome yet
    clock::time_point probe_started{};
    bool warned_last_up = false;       // "last AMF up" said once per run of failures
    uint64_t ejections = 0;            // for the series
  };

  static clock::time_point resolved(clock::time_point now);
  // Still held back at `now`: ejected, and its time not run out or its probe under way.
  bool held_back(const record& r, clock::time_point now) const;
  // Not ejected (an AMF without a record never was).
  bool is_up(const std::string& amf) const EXCLUSIVE_LOCKS_REQUIRED(mutex);
  std::chrono::milliseconds ejection_time(uint32_t ejections_in_row) const;

  const ejection_settings settings;
  annotated_mutex mutex;
  std::map<std::string, record> records GUARDED_BY(mutex);  // only AMFs that failed while on the list
};

}  // namespace amf_application
