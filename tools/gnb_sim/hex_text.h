#pragma once
// Hex text of NGAP messages: two digits per byte, written in lower case, read in either case.

#include <string>

std::string to_hex(const std::string& bytes);

// false (and `bytes` untouched) when the text, blanks removed, is not pairs of hex digits.
bool from_hex(const std::string& text, std::string& bytes);
