/*
 * Turns the command line into a filled gnb_options. The loop stores each option as it is read and
 * stops at the first bad value, while rules that span several options wait until the loop is done,
 * because options may come in any order. Those last checks also settle what was left open:
 * has_payload comes first, since the default for count depends on it. Errors go through fail,
 * whose result the parser returns as its own.
 */
#include "gnb_options.h"

#include <getopt.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "hex_text.h"
#include "option_values.h"

namespace {

const char usage[] =
    "usage: gnb_sim --relay ADDRESS[:PORT] [--bind ADDRESS] [--associations N]\n"
    "               [--stream S] [--ppid P] [--out-streams N]\n"
    "               [--hex HEX | --hex-file FILE | --size BYTES] [--count K]\n"
    "               [--expect N] [--timeout SECONDS] [--connect-timeout SECONDS]\n"
    "               [--hold] [--close | --abort] [--quiet] [--no-read]\n"
    "\n"
    "  -r, --relay ADDRESS[:PORT]  the relay's N2 address (port 38412 unless given; IPv6 as [::1]:38412)\n"
    "  -b, --bind ADDRESS          local address(es): IPv4 or IPv6, comma-separated for\n"
    "                              a multihomed association\n"
    "  -n, --associations N        associations to open (default 1)\n"
    "  -s, --stream S              stream of the messages sent (default 0)\n"
    "  -p, --ppid P                payload protocol identifier sent (default 60, NGAP)\n"
    "  -o, --out-streams N         outbound streams asked for (default 10)\n"
    "  -x, --hex HEX               the message, as hex text\n"
    "  -f, --hex-file FILE         the message, as hex text in a file\n"
    "  -z, --size BYTES            a message of BYTES bytes (0, 1, 2, ... modulo 256)\n"
    "  -c, --count K               messages per association (default 1 with a message)\n"
    "  -e, --expect N              wait for N messages from the relay, in total\n"
    "  -t, --timeout SECONDS       give up waiting after SECONDS (default 10 with --expect)\n"
    "      --connect-timeout SECONDS  give up a connect that gets no answer for SECONDS\n"
    "                              (default 10)\n"
    "  -H, --hold                  stay associated until stdin closes or SIGTERM/SIGINT;\n"
    "                              stdin lines: 'send [STREAM] HEX', 'close', 'abort'\n"
    "      --close                 end associations with SHUTDOWN (the default)\n"
    "  -a, --abort                 end associations with ABORT\n"
    "  -q, --quiet                 no line per message, only the summary\n"
    "      --no-read               never read what the relay sends (with --hold: a gNB that\n"
    "                              stopped reading)\n"
    "  -h, --help                  this text\n";

// Returns what usage_error returns, so a check can report and leave in one statement. That result
// must be false for the caller to see the failure.
bool fail(const std::string& reason) { return usage_error("gnb_sim", usage, reason); }

}  // namespace

bool parse_gnb_options(int argc, char** argv, gnb_options& options, bool& help) {
  // Codes for long options without a short letter. Starting at 1000 keeps them clear of the
  // character codes that the short options return.
  enum { close_option = 1000, no_read_option, connect_timeout_option };
  // With a null third field, getopt_long returns the fourth one, so a long option and its short
  // letter land in the same case. The all-null entry ends the table.
  static const struct option long_options[] = {
      {"relay", required_argument, nullptr, 'r'},     {"bind", required_argument, nullptr, 'b'},
      {"associations", required_argument, nullptr, 'n'}, {"stream", required_argument, nullptr, 's'},
      {"ppid", required_argument, nullptr, 'p'},      {"out-streams", required_argument, nullptr, 'o'},
      {"hex", required_argument, nullptr, 'x'},       {"hex-file", required_argument, nullptr, 'f'},
      {"size", required_argument, nullptr, 'z'},      {"count", required_argument, nullptr, 'c'},
      {"expect", required_argument, nullptr, 'e'},    {"timeout", required_argument, nullptr, 't'},
      {"hold", no_argument, nullptr, 'H'},            {"close", no_argument, nullptr, close_option},
      {"abort", no_argument, nullptr, 'a'},           {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},            {"no-read", no_argument, nullptr, no_read_option},
      {"connect-timeout", required_argument, nullptr, connect_timeout_option},
      {nullptr, 0, nullptr, 0}};
  // Set before anything can return, so the caller can read it after a failure too.
  help = false;
  bool relay_given = false;
  // Counts uses of the payload options, not different ones, so --hex given twice makes 2 and is
  // refused below just like --hex with --size.
  int payload_sources = 0;
  // Shared by the numeric options. The range passed to parse_whole_number is chosen so that the
  // cast after it fits the narrower field.
  long value = 0;
  // Keeps getopt_long from printing its own message, as fail prints the reason together with the
  // usage text.
  opterr = 0;
  int c;
  // The leading colon makes a missing value come back as ':' instead of '?', which lets the two
  // errors have their own messages.
  while ((c = getopt_long(argc, argv, ":r:b:n:s:p:o:x:f:z:c:e:t:Haqh", long_options, nullptr)) != -1) {
    switch (c) {
      case 'r':
        if (!parse_address_port(optarg, options.relay_address, options.relay_port)) {
          return fail(std::string("bad --relay: ") + optarg);
        }
        // relay_address has a default, so the address itself cannot show whether the option was
        // given.
        relay_given = true;
        break;
      case 'b':
        options.bind_address = optarg;
        break;
      case 'n':
        if (!parse_whole_number(optarg, 1, 100000, value)) return fail(std::string("bad --associations: ") + optarg);
        options.associations = static_cast<int>(value);
        break;
      case 's':
        if (!parse_whole_number(optarg, 0, 65535, value)) return fail(std::string("bad --stream: ") + optarg);
        options.stream = static_cast<uint16_t>(value);
        break;
      case 'p':
        // The upper bound is the largest uint32_t.
        if (!parse_whole_number(optarg, 0, 4294967295L, value)) return fail(std::string("bad --ppid: ") + optarg);
        options.ppid = static_cast<uint32_t>(value);
        break;
      case 'o':
        if (!parse_whole_number(optarg, 1, 65535, value)) return fail(std::string("bad --out-streams: ") + optarg);
        options.out_streams = static_cast<uint16_t>(value);
        break;
      case 'x':
        ++payload_sources;
        if (!from_hex(optarg, options.payload)) return fail("--hex is not hex text");
        break;
      case 'f': {
        ++payload_sources;
        std::ifstream in(optarg);
        if (!in) return fail(std::string("cannot read ") + optarg);
        std::ostringstream text;
        text << in.rdbuf();
        // from_hex drops whitespace, so the file may wrap its digits over lines and end with a
        // newline.
        if (!from_hex(text.str(), options.payload)) return fail(std::string(optarg) + " does not hold hex text");
        break;
      }
      case 'z':
        ++payload_sources;
        // A size of 0 still counts as a message, an empty one, because has_payload goes by the
        // option being given and not by the length.
        if (!parse_whole_number(optarg, 0, 16 * 1024 * 1024, value)) return fail(std::string("bad --size: ") + optarg);
        options.payload.resize(static_cast<std::size_t>(value));
        // The pattern starts again every 256 bytes: byte 255 holds 255, byte 256 holds 0 and byte
        // 300 holds 44.
        for (long i = 0; i < value; ++i) options.payload[i] = static_cast<char>(i % 256);
        break;
      case 'c':
        if (!parse_whole_number(optarg, 0, 100000000, value)) return fail(std::string("bad --count: ") + optarg);
        options.count = static_cast<int>(value);
        break;
      case 'e':
        if (!parse_whole_number(optarg, 0, 1000000000, value)) return fail(std::string("bad --expect: ") + optarg);
        options.expect = value;
        break;
      case 't':
        if (!parse_seconds(optarg, options.timeout_seconds, false)) return fail(std::string("bad --timeout: ") + optarg);
        break;
      case connect_timeout_option:
        if (!parse_seconds(optarg, options.connect_timeout_seconds, false)) {
          return fail(std::string("bad --connect-timeout: ") + optarg);
        }
        break;
      case 'H':
        options.hold = true;
        break;
      // --close and --abort write the same field, so the last one on the command line wins.
      case close_option:
        options.abort_at_end = false;
        break;
      case 'a':
        options.abort_at_end = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case no_read_option:
        options.no_read = true;
        break;
      // Returns at once, so -h works without --relay and later options are not looked at. A bad
      // option before it still fails.
      case 'h':
        help = true;
        std::fputs(usage, stdout);
        return true;
      // A value can only be missing at the end of the command line, so the word before optind is
      // the option itself.
      case ':':
        return fail(std::string("option needs a value: ") + argv[optind - 1]);
      default:
        return fail(std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return fail(std::string("unexpected argument: ") + argv[optind]);
  // From here on the checks look at the options together and no longer depend on their order.
  if (!relay_given) return fail("--relay is required");
  if (payload_sources > 1) return fail("give only one of --hex, --hex-file and --size");
  // More than one source has been refused above, so the counter is 0 or 1 here.
  options.has_payload = payload_sources == 1;
  // Only an absent --count is still negative. With --size 100 alone count becomes 1, while --size
  // 100 --count 0 keeps the 0.
  if (options.count < 0) options.count = options.has_payload ? 1 : 0;
  if (options.count > 0 && !options.has_payload) return fail("--count needs a message (--hex, --hex-file or --size)");
  // Nothing would be read, so the wait could not be met. --expect 0 waits for nothing and passes.
  if (options.no_read && options.expect > 0) return fail("--no-read cannot wait for messages (--expect)");
  // A negative value means --timeout was not given. With --hold it stays negative, and a value
  // given by the user is kept in both cases.
  if (options.timeout_seconds < 0 && !options.hold) options.timeout_seconds = 10;
  return true;
}
