#pragma once
// What arrived of one (association, stream) numbered 1, 2, 3, ...: duplicates, and messages
// that came after a higher number (reordered). The same check serves both directions.

#include <cstdint>
#include <vector>

class sequence_check {
 public:
  enum class verdict { in_order, after_gap, duplicate, reordered };

  verdict record(uint32_t sequence);

  uint64_t received() const { return count; }      // every arrival, duplicates included
  uint64_t distinct() const { return different; }  // distinct numbers that arrived
  uint64_t duplicates() const { return repeated; }
  uint64_t reordered() const { return late; }
  uint32_t highest() const { return top; }
  // Numbers 1..sent that never arrived.
  uint64_t missing(uint64_t sent) const;

 private:
  std::vector<bool> seen;  // seen[n]: number n arrived
  uint32_t top = 0;
  uint64_t count = 0, different = 0, repeated = 0, late = 0;
};
