#include "utils/hex_string_convert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

unsigned char* format_string_as_hex(std::string hex_text) {
  const uint32_t length = static_cast<uint32_t>(hex_text.size());
  // Zero-filled, so that bytes after an early stop, and the last byte, are defined.
  unsigned char* result = static_cast<unsigned char*>(std::calloc(length / 2 + 1, 1));
  if (result == nullptr) return nullptr;
  echo_decoded_hex(hex_text, result, hex_decode_prefix(hex_text, result));
  return result;
}

void echo_decoded_hex(const std::string& text, const uint8_t* bytes, std::size_t decoded) {
  std::printf("Data: %s (%u bytes)\n", text.c_str(), static_cast<uint32_t>(text.size()));
  std::fflush(stdout);
  // Each byte as "%x ", built here and written in one piece.
  static const char digits[] = "0123456789abcdef";
  std::string line = "Data (formatted): \n";
  line.reserve(line.size() + decoded * 3 + 1);
  for (std::size_t i = 0; i < decoded; ++i) {
    if (bytes[i] >= 16) line.push_back(digits[bytes[i] >> 4]);
    line.push_back(digits[bytes[i] & 0x0f]);
    line.push_back(' ');
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}
