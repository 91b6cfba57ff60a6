/*
 * Checks the tagged load messages and the bookkeeping of their sequence numbers. A tag is built
 * into a message and read back at sizes around the length encoding's steps, the outer length is
 * decoded by hand, and bytes that hold no whole tag must be refused. The sequence check is then
 * fed short lists of arrivals, with a verdict expected for each arrival and totals at the end.
 */
#include "load_message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "sequence_check.h"
#include "support/test_env.h"

namespace {

// Sizes around the points where an aligned-PER length determinant grows from one byte to two.
TEST(LoadMessage, CarriesItsTagAtEverySize) {
  const std::vector<std::size_t> sizes = {0, load_message_min_size(), 100, 127, 128, 129, 130, 131, 132,
                                          200, 1000, load_message_max_size, load_message_max_size + 1};
  const load_tag tags[] = {{1, 0, 0, 1}, {0xfffffffe, 59999, 65535, 0xffffffff}, {77, 4, 3, 128}};
  for (std::size_t size : sizes) {
    for (const load_tag& tag : tags) {
      std::string message = load_message(tag, size);
      // The requested size is clamped: 0 gives the minimum size, and one above the maximum gives
      // the maximum.
      std::size_t expected = std::min(std::max(size, load_message_min_size()), load_message_max_size);
      // A message may be one byte short of the size asked for, but not longer. With a 4-byte head
      // the longest content is 127 bytes, 131 in all; 128 bytes need a 5-byte head, 133 in all, so
      // no message has exactly 132.
      EXPECT_GE(message.size() + 1, expected) << "size " << size;
      EXPECT_LE(message.size(), expected) << "size " << size;
      load_tag back;
      ASSERT_TRUE(read_load_tag(message, back)) << "size " << size;
      EXPECT_EQ(back.run, tag.run);
      EXPECT_EQ(back.association, tag.association);
      EXPECT_EQ(back.stream, tag.stream);
      EXPECT_EQ(back.sequence, tag.sequence);
    }
  }
}

// The outer layer is an UplinkNASTransport whose declared length is the rest of the message.
TEST(LoadMessage, IsAnUplinkNasTransportOfConsistentLength) {
  for (std::size_t size : {80ul, 127ul, 128ul, 129ul, 5000ul}) {
    std::string m = load_message(load_tag{5, 6, 7, 8}, size);
    ASSERT_GE(m.size(), 5u);
    EXPECT_EQ(static_cast<unsigned char>(m[0]), 0x00);  // initiatingMessage
    EXPECT_EQ(static_cast<unsigned char>(m[1]), 46);    // UplinkNASTransport
    unsigned char first = static_cast<unsigned char>(m[3]);
    // From 128 on the length takes two bytes: the low six bits of the first are the high part. A
    // length of 4995 is 0x93 0x83, that is 0x13 * 256 + 0x83.
    std::size_t declared = first < 128 ? first : ((first & 0x3f) << 8) | static_cast<unsigned char>(m[4]);
    std::size_t head = first < 128 ? 4 : 5;
    EXPECT_EQ(declared, m.size() - head) << "size " << size;
  }
}

TEST(LoadMessage, OtherMessagesCarryNoTag) {
  std::ifstream in(test_env::data_path("ngsetup_request.hex"));
  std::stringstream text;
  text << in.rdbuf();
  std::string ngsetup;
  ASSERT_TRUE(from_hex(text.str(), ngsetup));
  std::string tagged = load_message(load_tag{1, 2, 3, 4}, 90);
  std::string wrong_magic = tagged;
  ASSERT_NE(tagged.find("Load"), std::string::npos);  // the tag's first bytes
  // One flipped bit keeps the size and layout of a valid message, so only the check of the tag's
  // first bytes can refuse it.
  wrong_magic[tagged.find("Load")] ^= 0x01;
  // The explicit length 2 keeps the leading zero byte, which would otherwise end the string.
  const std::vector<std::string> others = {"", std::string("\x00\x2e", 2), ngsetup, wrong_magic, tagged.substr(0, 40),
                                           tagged.substr(0, tagged.size() - 20)};
  for (const std::string& m : others) {
    load_tag back;
    EXPECT_FALSE(read_load_tag(m, back)) << to_hex(m);
  }
}

TEST(SequenceCheck, TellsDuplicatesAndReorderingApart) {
  using v = sequence_check::verdict;
  struct one_case {
    std::vector<uint32_t> arrivals;
    std::vector<v> verdicts;
    uint64_t duplicates, reordered, missing_of_5;
  };
  // In {3, 1, 1, 2}, 3 skips ahead (after_gap), the first 1 is late (reordered), the second is a
  // duplicate and 2 is late again; 4 and 5 stay missing. A late arrival thus fills its gap.
  const one_case cases[] = {
      {{1, 2, 3, 4, 5}, {v::in_order, v::in_order, v::in_order, v::in_order, v::in_order}, 0, 0, 0},
      {{1, 3, 4}, {v::in_order, v::after_gap, v::in_order}, 0, 0, 2},
      {{1, 2, 2, 3}, {v::in_order, v::in_order, v::duplicate, v::in_order}, 1, 0, 2},
      {{2, 1, 3}, {v::after_gap, v::reordered, v::in_order}, 0, 1, 2},
      {{3, 1, 1, 2}, {v::after_gap, v::reordered, v::duplicate, v::reordered}, 1, 2, 2},
      {{5, 4, 3, 2, 1, 5}, {v::after_gap, v::reordered, v::reordered, v::reordered, v::reordered, v::duplicate}, 1, 4,
       0},
      {{}, {}, 0, 0, 5},
  };
  for (const one_case& c : cases) {
    sequence_check check;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      EXPECT_EQ(check.record(c.arrivals[i]), c.verdicts[i]) << "arrival " << i;
    }
    EXPECT_EQ(check.duplicates(), c.duplicates);
    EXPECT_EQ(check.reordered(), c.reordered);
    EXPECT_EQ(check.missing(5), c.missing_of_5);
    // Duplicates count as received too.
    EXPECT_EQ(check.received(), c.arrivals.size());
  }
}

}  // namespace
