#pragma once
// The load tool's command line.

#include <cstdint>
#include <string>

struct load_options {
  std::string relay_address = "127.0.0.1";
  uint16_t relay_port = 38412;
  std::string bind_address;     // local address of every association; none: the kernel's choice
  int associations = 1;
  int streams = 1;              // streams 0..streams-1 of every association carry messages
  double rate = 0;              // messages per second over all associations; 0: no pacing
  int window = 0;               // messages per association awaiting their downlink; 0: no window
  long count = -1;              // messages per (association, stream); -1: no count
  double duration = -1;         // seconds of sending; -1: no limit
  std::size_t size = 0;         // bytes per message; 0: the smallest
  bool echo = false;            // every message comes back as a downlink on its stream
  double drain = -1;            // seconds to wait for downlinks after the last send
  double lost_after = 15;       // seconds after which a message without its downlink counts lost
  uint32_t run = 0;             // run number in the tags; 0: the process id
  uint32_t first_association = 0;  // index of the first association in the tags
  double progress = 0;          // seconds between progress lines; 0: none
  std::string report_file;      // where the report line goes; "": standard output
  std::string send_times_file;  // one line per message sent, with its send time; "": none
  bool no_delay = false;        // SCTP_NODELAY: no message waits for the one before to be acknowledged
};

// Fills `options`; false after printing the reason and the usage text on standard error.
// `help` is set (and true returned) for -h/--help, after printing the usage on standard output.
bool parse_load_options(int argc, char** argv, load_options& options, bool& help);
