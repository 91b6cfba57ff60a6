#pragma once
// Hex text of NGAP messages: two digits per byte, high nibble first, no separators; written
// in lower case, read in either case. Pure functions: the callers print their own echo lines.

#include <cstddef>
#include <cstdint>
#include <string>

// Lower-case hex text of `count` bytes at `bytes` (which may be null when `count` is 0).
std::string hex_encode(const uint8_t* bytes, std::size_t count);
inline std::string hex_encode(const std::string& bytes) {
  return hex_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Decodes the pairs of `text` from its start up to its end or to the first pair that is not
// two hex digits (an odd last character has no pair), into `out`, which has room for
// text.size() / 2 bytes. Returns how many bytes were decoded; `out` is not touched past them.
std::size_t hex_decode_prefix(const std::string& text, uint8_t* out);

// The bytes of `text` when it is pairs of hex digits and nothing else; false (and `bytes`
// untouched) otherwise.
bool hex_decode(const std::string& text, std::string& bytes);

// The number of leading characters of `text` that are hex digits.
std::size_t hex_digit_prefix_length(const std::string& text);
