#include "utils/hex_string_convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "utils/dynamic_memory_check.h"

namespace {

struct Decoded {
  std::vector<unsigned char> block;  // the whole result block, floor(L / 2) + 1 bytes
  std::string echo;
};

Decoded decode(const std::string& text) {
  testing::internal::CaptureStdout();
  unsigned char* block = format_string_as_hex(text);
  Decoded d;
  d.echo = testing::internal::GetCapturedStdout();
  d.block.assign(block, block + text.size() / 2 + 1);
  std::free(block);
  return d;
}

}  // namespace

TEST(HexDecoder, DecodesEitherCaseAndEchoes) {
  Decoded d = decode("00FF0a");
  EXPECT_EQ(d.block, (std::vector<unsigned char>{0x00, 0xff, 0x0a, 0x00}));
  EXPECT_EQ(d.echo, "Data: 00FF0a (6 bytes)\nData (formatted): \n0 ff a \n");
}

TEST(HexDecoder, StopsAndLeavesTheRestZero) {
  struct Case {
    std::string text;
    std::vector<unsigned char> block;
  };
  const Case cases[] = {
      {"abc", {0xab, 0x00}},               // the odd last character is ignored
      {"zz00", {0x00, 0x00, 0x00}},        // stops at the first pair
      {"0a0g0b", {0x0a, 0x00, 0x00, 0x00}},  // nothing after the stop is decoded
      {"", {0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.text).block, c.block) << c.text;
}

TEST(FreeWrapper, ClearsThePointer) {
  void* block = std::malloc(4);
  free_wrapper(&block);
  EXPECT_EQ(block, nullptr);
  free_wrapper(&block);  // a null pointer behind a valid address is harmless
}

TEST(FreeWrapperDeathTest, NullAddressEndsTheProcessWithTheCallStack) {
  EXPECT_EXIT(free_wrapper(nullptr), testing::ExitedWithCode(1),
              "\nAssertion \\(ptr\\) failed!\nIn free_wrapper\\(\\) src/utils/dynamic_memory_check:38\n"
              "Trying to free NULL ptr\nExiting execution\n");
}
