/*
 * Keeps the send time and first-answer time of each (association, ran_id) pair in one map, which
 * the summary methods scan on request; a negative answered_ns marks a UE still waiting.
 */
#include "ue_answer_times.h"

#include <algorithm>

void ue_answer_times::sent(uint32_t association, uint32_t ran_id, long long sent_ns) {
  times[{association, ran_id}].sent_ns = sent_ns;
}

bool ue_answer_times::answered(uint32_t association, uint32_t ran_id, long long received_ns) {
  auto at = times.find({association, ran_id});
  if (at == times.end() || at->second.answered_ns >= 0) return false;
  at->second.answered_ns = received_ns;
  ++answers;
  return true;
}

uint64_t ue_answer_times::within(long long bound_ns) const {
  uint64_t n = 0;
  for (const auto& entry : times) {
    const ue& u = entry.second;
    // An answer exactly at the bound counts; an unanswered UE does not.
    if (u.answered_ns >= 0 && u.answered_ns - u.sent_ns <= bound_ns) ++n;
  }
  return n;
}

long long ue_answer_times::slowest_ns() const {
  long long slowest = -1;
  for (const auto& entry : times) {
    const ue& u = entry.second;
    if (u.answered_ns >= 0) slowest = std::max(slowest, u.answered_ns - u.sent_ns);
  }
  return slowest;
}
