#pragma once
// The downlink's hex decoder, with the lines it echoes on standard output.

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/hex_codec.h"

// Decodes hex text (either case) into a new C-heap block of floor(L / 2) + 1 bytes, L being
// the text length; the caller releases it with free(). Decoding stops at the end of the text
// or at the first pair that is not two hexadecimal digits; every byte not decoded is zero.
// Echoes the text and the decoded bytes on standard output.
unsigned char* format_string_as_hex(std::string hex_text);

// The echo lines of format_string_as_hex for `text`, whose first `decoded` bytes are at
// `bytes`: for a caller that decoded the text itself, so that it is read only once.
void echo_decoded_hex(const std::string& text, const uint8_t* bytes, std::size_t decoded);
