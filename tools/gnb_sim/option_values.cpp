/*
 * Turns command-line text into checked values: each parser reports bad text by returning false,
 * and the two number parsers write their result only once the whole text has passed.
 */
#include "option_values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

bool parse_whole_number(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  // strtol reports overflow through errno and never clears it, so a stale error would reject a
  // good number.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

bool parse_seconds(const char* text, double& value, bool zero_allowed) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // Written as !(v >= 0) so that NaN, which strtod accepts, is refused too; infinity falls to the
  // upper bound.
  if (end == text || *end != '\0' || !(v >= 0) || (!zero_allowed && v == 0) || v > 1e7) return false;
  value = v;
  return true;
}

bool parse_address_port(const std::string& text, std::string& address, uint16_t& port) {
  // "[::1]:38412" or "[::1]"; a bare IPv6 address ("::1") has no port.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    address = text.substr(1, close - 1);
    if (close + 1 == text.size()) return true;
    long value = 0;
    if (text[close + 1] != ':' || !parse_whole_number(text.c_str() + close + 2, 1, 65535, value)) return false;
    port = static_cast<uint16_t>(value);
    return true;
  }
  // Two different colons mean a bare IPv6 address; with one colon or none, both searches give the
  // same result.
  if (text.find(':') != text.rfind(':')) {
    address = text;
    return true;
  }
  std::size_t colon = text.rfind(':');
  address = text.substr(0, colon);
  if (colon == std::string::npos) return !address.empty();
  long value = 0;
  if (!parse_whole_number(text.c_str() + colon + 1, 1, 65535, value)) return false;
  port = static_cast<uint16_t>(value);
  return !address.empty();
}

bool usage_error(const char* program, const char* usage, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n%s", program, reason.c_str(), usage);
  return false;
}
