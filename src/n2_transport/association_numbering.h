#pragma once
// The association ids the AMFs see. Alone, a relay shows the kernel's own ids. In a cluster,
// where every instance's kernel hands out the same small numbers, the relay numbers its
// associations itself within 24 bits and puts its instance above them:
// (instance << 24) | number. The SCTP server maps at its edge, so that everything above it
// (the uplink path, the downlink route, the UE routing) sees only these ids.
//
// Any thread; the receiver thread alone assigns and releases.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace sctp {

class association_numbering {
 public:
  static constexpr uint32_t number_bits = 24;
  static constexpr uint32_t largest_number = (1u << number_bits) - 1;

  // The kernel's ids pass unchanged.
  association_numbering() = default;
  // Numbers of its own, tagged with `instance`. `ended_kept`: ended associations whose id
  // still finds their kernel id, so that a late downlink is refused as "ended" and not as
  // unknown. `highest`: the largest number given out (a smaller one for tests).
  explicit association_numbering(uint8_t instance, std::size_t ended_kept = 256, uint32_t highest = largest_number);

  bool tagged() const { return instance.has_value(); }
  static uint32_t instance_of(uint32_t id) { return id >> number_bits; }

  // A new association: its id, the same again for a kernel id that is already live. 0 when
  // every number is held by a live association (the association is then refused).
  uint32_t assign(uint32_t kernel_id) LOCKS_EXCLUDED(mutex);
  // The association has ended: its number is free again, and given out only after every
  // number that has been free longer.
  void release(uint32_t kernel_id) LOCKS_EXCLUDED(mutex);

  // The id the AMFs see for a kernel id, and back; 0 when none (never a kernel id).
  uint32_t id_of(uint32_t kernel_id) LOCKS_EXCLUDED(mutex);
  uint32_t kernel_id_of(uint32_t id) LOCKS_EXCLUDED(mutex);
  std::size_t live() LOCKS_EXCLUDED(mutex);
  // Every number is held by a live association: a new one would get none.
  bool full() LOCKS_EXCLUDED(mutex);

 private:
  uint32_t tag(uint32_t number) const { return (static_cast<uint32_t>(*instance) << number_bits) | number; }

  const std::optional<uint8_t> instance;
  const std::size_t ended_kept = 0;
  const uint32_t highest = largest_number;
  annotated_mutex mutex;
  uint32_t next_number GUARDED_BY(mutex) = 1;  // where the search for a free number begins
  std::unordered_map<uint32_t, uint32_t> number_by_kernel GUARDED_BY(mutex);  // live ones
  std::unordered_map<uint32_t, uint32_t> kernel_by_number GUARDED_BY(mutex);  // live and kept ended
  std::unordered_map<uint32_t, bool> number_live GUARDED_BY(mutex);           // every number above
  std::deque<uint32_t> ended_numbers GUARDED_BY(mutex);  // kept ended ones, oldest first
};

}  // namespace sctp
