// Feeds arbitrary text to the hex decoder. The block it returns must have exactly
// floor(L / 2) + 1 bytes, hold the pairs up to the first one that is not two hex digits, and
// be zero everywhere else. Any bytes, encoded and decoded again, must come back unchanged.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "relay/plugin_app.h"
#include "utils/hex_codec.h"
#include "utils/hex_string_convert.h"

namespace {

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_decoding(const std::string& text) {
  const std::size_t block_size = text.size() / 2 + 1;
  unsigned char* block = format_string_as_hex(text);
  if (block == nullptr) std::abort();
  bool decoding = true;
  for (std::size_t i = 0; i < block_size; ++i) {
    int expected = 0;
    if (decoding && 2 * i + 1 < text.size()) {
      const int high = digit_value(static_cast<unsigned char>(text[2 * i]));
      const int low = digit_value(static_cast<unsigned char>(text[2 * i + 1]));
      if (high < 0 || low < 0) {
        decoding = false;
      } else {
        expected = high * 16 + low;
      }
    }
    if (block[i] != expected) std::abort();
  }
  std::free(block);

  std::size_t prefix = 0;
  while (prefix < text.size() && digit_value(static_cast<unsigned char>(text[prefix])) >= 0) ++prefix;
  if (hex_digit_prefix_length(text) != prefix) std::abort();

  // The all-or-nothing decoder takes exactly the texts that are pairs of hex digits.
  std::string bytes = "untouched";
  const bool whole = hex_decode(text, bytes);
  if (whole != (prefix == text.size() && text.size() % 2 == 0)) std::abort();
  if (!whole && bytes != "untouched") std::abort();
  if (whole && hex_encode(bytes).size() != text.size()) std::abort();
}

void check_round_trip(const uint8_t* data, size_t size) {
  std::string text;
  amf_application::octet_stream_2_hex_stream(data, static_cast<int32_t>(size), text);
  if (text.size() != 2 * size) std::abort();
  unsigned char* block = format_string_as_hex(text);
  if (block == nullptr) std::abort();
  if (size > 0 && std::memcmp(block, data, size) != 0) std::abort();
  std::free(block);
  if (hex_encode(data, size) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_decoding(std::string(reinterpret_cast<const char*>(data), size));
  check_round_trip(data, size);
  return 0;
}
