#pragma once
// When each new UE of a run was sent and first answered, and how many were answered within a
// bound. A UE is one InitialUEMessage, known by its association and RAN-UE-NGAP-ID; its answer
// is the first DownlinkNASTransport for that pair.

#include <cstdint>
#include <map>
#include <utility>

class ue_answer_times {
 public:
  // The InitialUEMessage of (association, ran_id) went out at `sent_ns`.
  void sent(uint32_t association, uint32_t ran_id, long long sent_ns);
  // A DownlinkNASTransport for it came at `received_ns`; false when no such UE was sent, or it
  // was answered before (only the first answer counts).
  bool answered(uint32_t association, uint32_t ran_id, long long received_ns);

  uint64_t ues() const { return times.size(); }
  uint64_t answered_count() const { return answers; }
  uint64_t within(long long bound_ns) const;
  long long slowest_ns() const;  // of the answered ones; -1 when none was
  bool all_answered() const { return answers == times.size(); }

 private:
  struct ue {
    long long sent_ns = -1, answered_ns = -1;
  };
  std::map<std::pair<uint32_t, uint32_t>, ue> times;
  uint64_t answers = 0;
};
