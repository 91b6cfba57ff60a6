/*
 * Marks each number in a growing bit vector and compares it with the highest so far to choose the
 * verdict.
 */
#include "sequence_check.h"

sequence_check::verdict sequence_check::record(uint32_t sequence) {
  ++count;
  // Grows past the need: with 100 entries, number 100 gives 151, so rising numbers seldom resize.
  if (sequence >= seen.size()) seen.resize(sequence + 1 + seen.size() / 2, false);
  if (seen[sequence]) {
    ++repeated;
    return verdict::duplicate;
  }
  seen[sequence] = true;
  ++different;
  if (sequence < top) {
    ++late;
    return verdict::reordered;
  }
  verdict v = sequence == top + 1 ? verdict::in_order : verdict::after_gap;
  top = sequence;
  return v;
}

uint64_t sequence_check::missing(uint64_t sent) const {
  uint64_t arrived = 0;
  for (uint64_t n = 1; n <= sent && n < seen.size(); ++n) arrived += seen[n] ? 1 : 0;
  return sent - arrived;
}
