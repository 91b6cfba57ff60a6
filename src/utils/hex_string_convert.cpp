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

std::string bytes_to_hex(const uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> hex_to_bytes(const std::string& hex_text) {
  std::vector<uint8_t> out(hex_text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto high = static_cast<unsigned char>(hex_text[2 * i]);
    const auto low = static_cast<unsigned char>(hex_text[2 * i + 1]);
    if (!std::isxdigit(high) || !std::isxdigit(low)) return std::nullopt;
    out[i] = static_cast<uint8_t>(hex_value(high) << 4 | hex_value(low));
  }
  return out;
}
