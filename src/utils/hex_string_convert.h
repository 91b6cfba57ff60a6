#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Decodes hex text (either case) into a new C-heap block of floor(L / 2) + 1 bytes, L being
// the text length; the caller releases it with free(). Decoding stops at the end of the text
// or at the first pair that is not two hexadecimal digits; every byte not decoded is zero.
// Echoes the text and the decoded bytes on standard output.
unsigned char* format_string_as_hex(std::string hex_text);

// The number of leading characters of `hex_text` that are hexadecimal digits.
std::size_t hex_digit_prefix_length(const std::string& hex_text);

// Lower-case hex text of `size` bytes, without any echo.
std::string bytes_to_hex(const uint8_t* bytes, std::size_t size);

// The bytes of the complete pairs of `hex_text` (an odd final character is ignored), without
// any echo; none when a pair holds a character that is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> hex_to_bytes(const std::string& hex_text);
