/*
 * Gives the sim_ngap hex conversions a std::string interface and drops whitespace before decoding,
 * so wrapped or spaced text is accepted.
 */
#include "hex_text.h"

#include <cctype>

#include "sim_ngap.h"

std::string to_hex(const std::string& bytes) {
  return sim_ngap::to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool from_hex(const std::string& text, std::string& bytes) {
  std::string digits;
  for (char c : text) {
    // isspace is undefined for negative values, which a plain char can hold.
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  return sim_ngap::from_hex(digits, bytes);
}
