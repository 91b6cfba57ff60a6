#pragma once
// When a gNB's non-UE request goes to every AMF of the pool, every AMF answers it. The gNB
// must see one answer: the first that comes back for that association and procedure; the
// later ones, and the answers to replayed requests, are dropped.
//
// Any thread: the uplink records what it sent, the downlink route asks about each answer.
// One mutex guards the table; it holds one entry per association and procedure at most.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace amf_application {

class first_answer_filter {
 public:
  // A request of `procedure` from `assoc` went to `copies` AMFs: the first answer of this new
  // round goes to the gNB, the others do not.
  void expect_round(uint32_t assoc, uint8_t procedure, unsigned copies);
  // A stored request was replayed to one AMF: its answer is dropped.
  void expect_replay_answer(uint32_t assoc, uint8_t procedure);
  // A copy could not be sent, so no answer will come for it.
  void no_answer_coming(uint32_t assoc, uint8_t procedure);
  // An answer of `procedure` for `assoc` came from an AMF: true when it goes to the gNB.
  // An answer the relay expected none for (no fan-out) always goes.
  bool deliver(uint32_t assoc, uint8_t procedure);
  void end_association(uint32_t assoc);

 private:
  struct expectation {
    bool delivered = false;  // the gNB has had this round's answer (always true for replays)
    unsigned outstanding = 0;  // answers still to come
  };
  annotated_mutex mutex;
  std::map<std::pair<uint32_t, uint8_t>, expectation> expected GUARDED_BY(mutex);
};

}  // namespace amf_application
