// The association ids the AMFs see: the kernel's own alone, instance-tagged numbers of the
// relay's own in a cluster, given again only after their association ended, and the oldest
// free number first.

#include "n2_transport/association_numbering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sctp::association_numbering;

TEST(AssociationNumbering, AloneShowsTheKernelsIds) {
  association_numbering ids;
  EXPECT_FALSE(ids.tagged());
  EXPECT_EQ(ids.assign(5), 5u);
  EXPECT_EQ(ids.id_of(5), 5u);
  EXPECT_EQ(ids.kernel_id_of(5), 5u);
  ids.release(5);
  EXPECT_EQ(ids.kernel_id_of(5), 5u);
}

// One step of a numbering's life: assign or release a kernel id, then what is expected.
struct step {
  const char* what;
  bool assign;       // else release
  uint32_t kernel;
  uint32_t number;   // expected number (below the tag) of an assignment; 0: refused
};

TEST(AssociationNumbering, NumbersWithinTheInstanceAndReusesOnlyEndedOnesOldestFirst) {
  // Instance 3, numbers 1 to 4 only, two ended associations kept.
  association_numbering ids(3, 2, 4);
  const step steps[] = {
      {"the first association", true, 101, 1},
      {"the second", true, 102, 2},
      {"a repeated COMM_UP keeps its number", true, 101, 1},
      {"the third", true, 103, 3},
      {"the first ends", false, 101, 0},
      {"a new one takes the next never-used number, not the ended one", true, 104, 4},
      {"then the oldest ended one", true, 105, 1},
      {"every number live: refused", true, 106, 0},
      {"the second ends", false, 102, 0},
      {"the third ends", false, 103, 0},
      {"the oldest free number comes first", true, 107, 2},
      {"then the next", true, 108, 3},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.assign) {
      ids.release(s.kernel);
      EXPECT_EQ(ids.id_of(s.kernel), 0u);
      continue;
    }
    const uint32_t id = ids.assign(s.kernel);
    if (s.number == 0) {
      EXPECT_EQ(id, 0u);
      continue;
    }
    EXPECT_EQ(id, (3u << 24) | s.number);
    EXPECT_EQ(association_numbering::instance_of(id), 3u);
    EXPECT_EQ(ids.id_of(s.kernel), id);
    EXPECT_EQ(ids.kernel_id_of(id), s.kernel);
  }
  EXPECT_EQ(ids.live(), 4u);
  EXPECT_TRUE(ids.full());
}

TEST(AssociationNumbering, MapsBackOnlyItsOwnInstanceAndKeepsRecentlyEndedOnes) {
  association_numbering ids(7, 1);
  const uint32_t first = ids.assign(11);
  const uint32_t second = ids.assign(12);
  EXPECT_EQ(ids.kernel_id_of((8u << 24) | (first & association_numbering::largest_number)), 0u);
  EXPECT_EQ(ids.kernel_id_of((7u << 24) | 999), 0u);
  ids.release(11);
  EXPECT_EQ(ids.kernel_id_of(first), 11u);  // a late downlink is refused as ended
  ids.release(12);
  EXPECT_EQ(ids.kernel_id_of(second), 12u);
  EXPECT_EQ(ids.kernel_id_of(first), 0u);   // beyond what is kept
}

TEST(AssociationNumbering, TheWholeTwentyFourBitsAndTheLargestInstance) {
  association_numbering ids(255);
  const uint32_t id = ids.assign(1);
  EXPECT_EQ(id, 0xff000001u);
  EXPECT_EQ(association_numbering::instance_of(id), 255u);
  EXPECT_EQ(ids.kernel_id_of(id), 1u);
}

}  // namespace
