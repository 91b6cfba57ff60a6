#include "hex_text.h"

#include <cctype>

#include "utils/hex_codec.h"

std::string to_hex(const std::string& bytes) { return hex_encode(bytes); }

bool from_hex(const std::string& text, std::string& bytes) {
  std::string digits;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  return hex_decode(digits, bytes);
}
