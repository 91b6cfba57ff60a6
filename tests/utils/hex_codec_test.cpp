/*
 * Pins the hex helpers from both ends: fixed strings and a round trip over all 256 byte values for
 * encoding, and a table of inputs that runs the prefix decoder and the all-or-nothing decoder side
 * by side, so that the two must agree on where valid input stops.
 */
#include "utils/hex_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(HexCodec, EncodesLowerCaseTwoDigitsPerByte) {
  // The explicit length 5 keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x0a\x10\xab", 5)), "00ff0a10ab");
  EXPECT_EQ(hex_encode(nullptr, 0), "");
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  std::string back;
  ASSERT_TRUE(hex_decode(hex_encode(every_byte), back));
  EXPECT_EQ(back, every_byte);
}

TEST(HexCodec, DecodesEitherCaseUpToTheFirstPairThatIsNotHex) {
  struct Case {
    std::string text;
    std::vector<uint8_t> prefix;  // what hex_decode_prefix gives
    bool whole;                   // hex_decode takes it
  };
  const Case cases[] = {
      {"00FF0a", {0x00, 0xff, 0x0a}, true},
      {"abc", {0xab}, false},            // the odd last character has no pair
      {"zz00", {}, false},               // stops at the first pair
      {"0a0g0b", {0x0a}, false},         // nothing after the stop
      {std::string("0a\0" "0b", 5), {0x0a}, false},
      {"", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One byte more than the text can decode to, filled with 0xee: "abc" gives two bytes, 0xab and
    // the untouched mark.
    std::vector<uint8_t> out(c.text.size() / 2 + 1, 0xee);
    const std::size_t decoded = hex_decode_prefix(c.text, out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + decoded), c.prefix);
    EXPECT_EQ(out[decoded], 0xee);  // nothing written past the decoded bytes
    std::string bytes = "untouched";
    EXPECT_EQ(hex_decode(c.text, bytes), c.whole);
    EXPECT_EQ(bytes, c.whole ? std::string(c.prefix.begin(), c.prefix.end()) : "untouched");
  }
}

TEST(HexCodec, DigitPrefixLength) {
  EXPECT_EQ(hex_digit_prefix_length("0a0B"), 4u);
  EXPECT_EQ(hex_digit_prefix_length("0a 0b"), 2u);
  EXPECT_EQ(hex_digit_prefix_length(""), 0u);
}
