#include "utils/hex_string_convert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

unsigned char* format_string_as_hex(std::string hex_text) {
  const uint32_t length = static_cast<uint32_t>(hex_text.size());
  // Zero-filled, so that bytes after an early stop, and the last byte, are defined.
  unsigned char* result = static_cast<unsigned char*>(std::calloc(length / 2 + 1, 1));
  if (result == nullptr) return nullptr;
  const std::size_t decoded = hex_decode_prefix(hex_text, result);

  std::printf("Data: %s (%u bytes)\n", hex_text.c_str(), length);
  std::fflush(stdout);
  std::printf("Data (formatted): \n");
  for (std::size_t i = 0; i < decoded; ++i) std::printf("%x ", static_cast<unsigned int>(result[i]));
  std::printf("\n");
  return result;
}
