#pragma once
// When a gNB's non-UE request goes to every AMF of the pool, every AMF answers it. The gNB
// must see one answer: the first that comes back for that association and procedure; the
// later ones, and the answers to replayed requests, are dropped.
//
// Any thread: the uplink records what it sent, the downlink route asks about each answer.
// One mutex guards the table; it holds one entry per association and procedure at most.
//
// For a setup (NG Setup, RAN Configuration Update) the gNB should get a success if any AMF
// gives one: a failure is held while another answer may come, and goes to the gNB only when
// every other AMF has failed too, or once its wait has passed.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace amf_application {

// An answer the gNB may still get: the downlink as the AMF sent it.
struct held_answer {
  uint32_t assoc = 0;
  uint8_t procedure = 0;
  uint16_t stream = 0;
  std::vector<uint8_t> bytes;
};

enum class answer_verdict { deliver, drop, hold };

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

  // An answer of a setup: a success goes unless the gNB has had one; a failure goes when it is
  // the last answer of its round, else it is held (kept from `answer`) until `deadline`.
  answer_verdict deliver_preferring_success(bool failure, held_answer answer,
                                            std::chrono::steady_clock::time_point deadline);
  // The held failures due: their round ended without a success, or their wait has passed.
  std::vector<held_answer> take_due(std::chrono::steady_clock::time_point now);
  // When the next held failure falls due, if one is held.
  std::optional<std::chrono::steady_clock::time_point> next_deadline();

 private:
  struct expectation {
    bool delivered = false;  // the gNB has had this round's answer (always true for replays)
    unsigned outstanding = 0;  // answers still to come
    std::optional<held_answer> held;  // a failure kept back for a success
    std::chrono::steady_clock::time_point deadline{};
  };
  // One fewer answer to come; ends the round when none is left (a held failure falls due).
  void one_less_locked(std::map<std::pair<uint32_t, uint8_t>, expectation>::iterator found);

  std::mutex mutex;
  std::map<std::pair<uint32_t, uint8_t>, expectation> expected;  // guarded by mutex
  std::vector<held_answer> due;                                   // guarded by mutex
};

}  // namespace amf_application
