#pragma once
// The gNB simulator's command line.

#include <cstdint>
#include <string>

struct gnb_options {
  std::string relay_address = "127.0.0.1";
  uint16_t relay_port = 38412;
  std::string bind_address;      // local address of every association; none: the kernel's choice
  int associations = 1;
  uint16_t stream = 0;
  uint32_t ppid = 60;
  uint16_t out_streams = 10;     // streams asked for towards the relay
  bool has_payload = false;
  std::string payload;           // the message bytes
  int count = -1;                // messages per association; -1: 1 with a payload, else 0
  long expect = 0;               // downlink messages to wait for, over all associations
  double timeout_seconds = -1;   // -1: 10 s when waiting for messages, none with --hold
  double connect_timeout_seconds = 10;  // a connect that gets no answer for this long is given up
  bool hold = false;             // stay associated until stdin closes or SIGTERM/SIGINT
  bool abort_at_end = false;     // ABORT instead of SHUTDOWN when ending
  bool quiet = false;            // no line per message
  bool no_read = false;          // never read what the relay sends (a gNB that stopped reading)
};

// Fills `options`; false after printing the reason and the usage text on standard error.
// `help` is set (and true returned) for -h/--help, after printing the usage on standard output.
bool parse_gnb_options(int argc, char** argv, gnb_options& options, bool& help);
