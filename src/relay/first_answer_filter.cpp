#include "relay/first_answer_filter.h"

namespace amf_application {

void first_answer_filter::expect_round(uint32_t assoc, uint8_t procedure, unsigned copies) {
  if (copies == 0) return;
  mutex_lock lock(mutex);
  expectation& entry = expected[{assoc, procedure}];
  entry.delivered = false;
  entry.outstanding += copies;
}

void first_answer_filter::expect_replay_answer(uint32_t assoc, uint8_t procedure) {
  mutex_lock lock(mutex);
  auto [entry, created] = expected.try_emplace({assoc, procedure});
  if (created) entry->second.delivered = true;
  entry->second.outstanding += 1;
}

void first_answer_filter::no_answer_coming(uint32_t assoc, uint8_t procedure) {
  mutex_lock lock(mutex);
  auto found = expected.find({assoc, procedure});
  if (found == expected.end()) return;
  if (--found->second.outstanding == 0) expected.erase(found);
}

bool first_answer_filter::deliver(uint32_t assoc, uint8_t procedure) {
  mutex_lock lock(mutex);
  auto found = expected.find({assoc, procedure});
  if (found == expected.end()) return true;
  const bool first = !found->second.delivered;
  found->second.delivered = true;
  if (--found->second.outstanding == 0) expected.erase(found);
  return first;
}

void first_answer_filter::end_association(uint32_t assoc) {
  mutex_lock lock(mutex);
  expected.erase(expected.lower_bound({assoc, 0}), expected.upper_bound({assoc, 255}));
}

}  // namespace amf_application
