#pragma once
// AMFs marked down: one that refused a connection, could not be reached or let an exchange
// time out is avoided by new UEs and by the non-UE fan-out for a set period. The first
// answer it gives again clears the mark.
//
// Any thread; one mutex guards the marks.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace amf_application {

class amf_down_marks {
 public:
  using clock = std::chrono::steady_clock;

  explicit amf_down_marks(std::chrono::seconds period) : period(period) {}

  void mark_down(const std::string& amf, clock::time_point now = clock::now());
  // Marked down less than the period ago, and no answer since.
  bool is_down(const std::string& amf, clock::time_point now = clock::now());
  // The AMF answered: clears its mark. True when it had one, that is when it is back up.
  bool mark_up(const std::string& amf);
  // Forgets the marks of AMFs that `addresses` no longer holds.
  void keep_only(const std::vector<std::string>& addresses);

 private:
  const std::chrono::seconds period;
  std::mutex mutex;
  std::map<std::string, clock::time_point> down_since;  // guarded by mutex
};

}  // namespace amf_application
