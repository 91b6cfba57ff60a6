#pragma once
// The downlink's hex decoder, with the lines it echoes on standard output.

#include <string>

#include "utils/hex_codec.h"

// Decodes hex text (either case) into a new C-heap block of floor(L / 2) + 1 bytes, L being
// the text length; the caller releases it with free(). Decoding stops at the end of the text
// or at the first pair that is not two hexadecimal digits; every byte not decoded is zero.
// Echoes the text and the decoded bytes on standard output.
unsigned char* format_string_as_hex(std::string hex_text);
