#pragma once
// Values on the command lines of the gNB tools (gnb_sim, gnb_load).

#include <cstdint>
#include <string>

// A whole decimal number from `low` to `high`, and nothing after it.
bool parse_whole_number(const char* text, long low, long high, long& value);

// Seconds, as a decimal number up to 10^7; 0 only when `zero_allowed`.
bool parse_seconds(const char* text, double& value, bool zero_allowed);

// ADDRESS[:PORT]; `port` is left as it is when the text has none.
bool parse_address_port(const std::string& text, std::string& address, uint16_t& port);

// Prints "PROGRAM: REASON" and the usage text on standard error; false, for the parser to return.
bool usage_error(const char* program, const char* usage, const std::string& reason);
