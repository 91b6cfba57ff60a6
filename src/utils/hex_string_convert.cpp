#include "utils/hex_string_convert.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/dynamic_memory_check.h"

namespace {
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(c) - 'a' + 10;
}
}  // namespace

unsigned char* format_string_as_hex(std::string hex_text) {
  const uint32_t length = static_cast<uint32_t>(hex_text.size());
  // Zero-filled, so that bytes after an early stop, and the last byte, are defined.
  unsigned char* result = static_cast<unsigned char*>(std::calloc(length / 2 + 1, 1));
  if (result == nullptr) return nullptr;
  char* copy = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
  if (copy == nullptr) {
    std::free(result);
    return nullptr;
  }
  std::memcpy(copy, hex_text.data(), length);

  std::printf("Data: %s (%u bytes)\n", copy, length);
  std::fflush(stdout);
  std::printf("Data (formatted): \n");
  for (uint32_t pos = 0; pos < length; pos += 2) {
    unsigned char high = static_cast<unsigned char>(copy[pos]);
    unsigned char low = static_cast<unsigned char>(copy[pos + 1]);  // the terminator when L is odd
    if (!std::isxdigit(high) || !std::isxdigit(low)) break;
    unsigned int value = static_cast<unsigned int>(hex_value(high) * 16 + hex_value(low));
    std::printf("%x ", value);
    result[pos / 2] = static_cast<unsigned char>(value);
  }
  std::printf("\n");
  free_wrapper(reinterpret_cast<void**>(&copy));
  return result;
}

std::size_t hex_digit_prefix_length(const std::string& hex_text) {
  std::size_t n = 0;
  while (n < hex_text.size() && std::isxdigit(static_cast<unsigned char>(hex_text[n]))) ++n;
  return n;
}
