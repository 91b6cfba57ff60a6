/*
 * Checks the byte strings for the capacity they get, the bytes they copy, the input they refuse
 * and how they are released. Strings made by blk2bstr own their memory and go back through
 * bdestroy_wrapper, while those built by hand on the stack serve only for reading and for refused
 * releases.
 */
#include "n2_transport/bstrlib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "utils/dynamic_memory_check.h"

TEST(ByteString, AllocationFollowsTheCapacityRule) {
  struct Case {
    int32_t count;
    int32_t alloc_size;
  };
  // The capacity must hold the count and a closing zero: 6 needs 7 bytes and gets 8. A need that
  // is itself a power of two moves to the next one, so 7 needs 8 and gets 16.
  const Case cases[] = {{0, 8}, {1, 8}, {6, 8}, {7, 16}, {8, 16}, {14, 16}, {15, 32}, {100, 128}, {10239, 16384}, {10240, 16384}};
  const uint8_t zeros[10240] = {};
  for (const Case& c : cases) {
    bstring b = blk2bstr(zeros, c.count);
    ASSERT_NE(b, nullptr) << c.count;
    EXPECT_EQ(b->length, c.count);
    EXPECT_EQ(b->alloc_size, c.alloc_size) << "count " << c.count;
    EXPECT_EQ(b->data[c.count], 0);
    bdestroy_wrapper(&b);
  }
}

TEST(ByteString, SnapUpSizeAtTheEdges) {
  EXPECT_EQ(snapUpSize(-5), 8);
  // Below 2^30 the result is the next power of two above the size, and at least 8. From 2^30 on
  // the size comes back as it is, since the next power would not fit in an int32_t.
  EXPECT_EQ(snapUpSize(7), 8);
  EXPECT_EQ(snapUpSize(8), 16);
  EXPECT_EQ(snapUpSize(16), 32);
  EXPECT_EQ(snapUpSize(1073741823), 1073741824);
  EXPECT_EQ(snapUpSize(1073741824), 1073741824);
  EXPECT_EQ(snapUpSize(2147483647), 2147483647);
}

TEST(ByteString, CopiesExactlyTheBytesGivenZerosIncluded) {
  const uint8_t bytes[] = {0x00, 0xff, 0x00, 0x0a};
  bstring b = blk2bstr(bytes, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(bstr_length(b), 4);
  EXPECT_EQ(std::memcmp(bstr_data(b), bytes, 4), 0);
  EXPECT_EQ(b->data[4], 0);
  bdestroy_wrapper(&b);
}

TEST(ByteString, RefusesMissingBlockAndNegativeCount) {
  const uint8_t byte = 1;
  EXPECT_EQ(blk2bstr(nullptr, 0), nullptr);
  EXPECT_EQ(blk2bstr(&byte, -1), nullptr);
}

TEST(ByteString, ReadRulesTreatMissingAndInvalidAsEmpty) {
  EXPECT_EQ(bstr_length(nullptr), 0);
  EXPECT_EQ(bstr_data(nullptr), nullptr);
  uint8_t data[4] = {};
  tagbstring invalid{8, -1, data};
  EXPECT_EQ(bstr_length(&invalid), 0);
}

TEST(ByteString, DestroyRefusesWhatIsNotValid) {
  EXPECT_EQ(bdestroy(nullptr), -1);
  uint8_t data[4] = {};
  // Length 4 exceeds the capacity 2. The data is on the stack, so a release that went ahead would
  // free memory the heap never gave out.
  tagbstring too_long{2, 4, data};
  EXPECT_EQ(bdestroy(&too_long), -1);
  EXPECT_EQ(too_long.length, 4);  // untouched
  tagbstring no_data{8, 0, nullptr};
  EXPECT_EQ(bdestroy(&no_data), -1);
}

TEST(ByteString, WrapperReleasesOnceAndMayBeRepeated) {
  const uint8_t byte = 7;
  bstring b = blk2bstr(&byte, 1);
  bdestroy_wrapper(&b);
  EXPECT_EQ(b, nullptr);
  // The first call set the caller's pointer to null, which is what makes this repeat harmless.
  bdestroy_wrapper(&b);
  bdestroy_wrapper(nullptr);
}
