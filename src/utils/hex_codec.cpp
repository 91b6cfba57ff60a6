/*
 * Converts between bytes and hex text, with one prefix decoder behind both the lenient and the
 * strict reading.
 */
#include "utils/hex_codec.h"

#include <cctype>

namespace {

// The value of a hex digit of either case, or -1.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(const uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  if (bytes == nullptr) return text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

std::size_t hex_decode_prefix(const std::string& text, uint8_t* out) {
  std::size_t decoded = 0;
  // Testing pos + 1 keeps empty text from underflowing and leaves an odd last digit alone: "0a1"
  // gives the single byte 10.
  for (std::size_t pos = 0; pos + 1 < text.size(); pos += 2) {
    const int high = digit_value(text[pos]);
    const int low = digit_value(text[pos + 1]);
    if (high < 0 || low < 0) break;
    out[decoded++] = static_cast<uint8_t>(high * 16 + low);
  }
  return decoded;
}

bool hex_decode(const std::string& text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  // Decoding into a separate string leaves `bytes` as it was on failure. Empty text succeeds and
  // empties `bytes`.
  std::string out(text.size() / 2, '\0');
  if (hex_decode_prefix(text, reinterpret_cast<uint8_t*>(out.data())) != out.size()) return false;
  bytes.swap(out);
  return true;
}

std::size_t hex_digit_prefix_length(const std::string& text) {
  std::size_t n = 0;
  while (n < text.size() && std::isxdigit(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}
