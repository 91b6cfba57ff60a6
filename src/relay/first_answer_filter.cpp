/*
 * Lets one answer per association and procedure through when several are expected, and counts off
 * the rest. The expect methods raise the count of outstanding answers; an arrival or
 * no_answer_coming takes one off, and the entry goes at zero. deliver passes the first answer
 * whatever it says, while deliver_preferring_success holds a failure back in case a success
 * follows. take_due hands out held failures, and next_deadline tells when to call it.
 */
#include "relay/first_answer_filter.h"

#include <algorithm>

namespace amf_application {

void first_answer_filter::expect_round(uint32_t assoc, uint8_t procedure, unsigned copies) {
  if (copies == 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  expectation& entry = expected[{assoc, procedure}];
  entry.delivered = false;
  entry.held.reset();  // a failure of an earlier round says nothing of this one
  // Added rather than set, since answers of an earlier round may still be outstanding: 1 left and
  // 3 copies make 4.
  entry.outstanding += copies;
}

void first_answer_filter::expect_replay_answer(uint32_t assoc, uint8_t procedure) {
  std::lock_guard<std::mutex> lock(mutex);
  auto [entry, created] = expected.try_emplace({assoc, procedure});
  // With no entry open, the replay's answer counts as already delivered and is dropped; an open
  // entry keeps its state.
  if (created) entry->second.delivered = true;
  entry->second.outstanding += 1;
}

void first_answer_filter::no_answer_coming(uint32_t assoc, uint8_t procedure) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = expected.find({assoc, procedure});
  if (found == expected.end()) return;
  one_less_locked(found);
}

void first_answer_filter::one_less_locked(std::map<std::pair<uint32_t, uint8_t>, expectation>::iterator found) {
  // The count is at least 1 here, as entries at 0 are erased. The erase below ends found, so
  // callers set its fields before the call.
  if (--found->second.outstanding != 0) return;
  if (found->second.held && !found->second.delivered) due.push_back(std::move(*found->second.held));
  expected.erase(found);
}

answer_verdict first_answer_filter::deliver_preferring_success(bool failure, held_answer answer,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = expected.find({answer.assoc, answer.procedure});
  if (found == expected.end()) return answer_verdict::deliver;
  expectation& entry = found->second;
  if (entry.delivered) {
    one_less_locked(found);
    return answer_verdict::drop;
  }
  // With 3 outstanding, two failures give hold and drop and leave 1; a third failure is then
  // delivered itself and the held one discarded.
  if (!failure || entry.outstanding == 1) {
    // A success, or the last failure of a round without one: it is the gNB's answer.
    entry.delivered = true;
    entry.held.reset();
    one_less_locked(found);
    return answer_verdict::deliver;
  }
  --entry.outstanding;
  if (entry.held) return answer_verdict::drop;  // one failure is kept, the first
  entry.held = std::move(answer);
  entry.deadline = deadline;
  return answer_verdict::hold;
}

std::vector<held_answer> first_answer_filter::take_due(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<held_answer> out = std::move(due);
  due.clear();
  for (auto& [key, entry] : expected) {
    if (!entry.held || entry.delivered || entry.deadline > now) continue;
    // The entry stays in the map, so answers still to come find it delivered and are dropped.
    entry.delivered = true;
    out.push_back(std::move(*entry.held));
    entry.held.reset();
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> first_answer_filter::next_deadline() {
  std::lock_guard<std::mutex> lock(mutex);
  std::optional<std::chrono::steady_clock::time_point> next;
  // Answers in due wait for no deadline, so the clock's zero point stands for at once.
  if (!due.empty()) return std::chrono::steady_clock::time_point{};
  for (const auto& [key, entry] : expected) {
    if (entry.held && !entry.delivered && (!next || entry.deadline < *next)) next = entry.deadline;
  }
  return next;
}

bool first_answer_filter::deliver(uint32_t assoc, uint8_t procedure) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = expected.find({assoc, procedure});
  if (found == expected.end()) return true;
  const bool first = !found->second.delivered;
  found->second.delivered = true;
  if (--found->second.outstanding == 0) expected.erase(found);
  return first;
}

void first_answer_filter::end_association(uint32_t assoc) {
  std::lock_guard<std::mutex> lock(mutex);
  // Keys sort by association first, so 0 to 255 spans all its procedures.
  expected.erase(expected.lower_bound({assoc, 0}), expected.upper_bound({assoc, 255}));
  due.erase(std::remove_if(due.begin(), due.end(), [assoc](const held_answer& held) { return held.assoc == assoc; }),
            due.end());
}

}  // namespace amf_application
