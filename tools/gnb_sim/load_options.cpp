/*
 * Turns gnb_load's command line into a load_options. One getopt_long loop checks each value as it
 * is read and stores it straight in the caller's struct. What depends on several options waits
 * until the loop is done: the required --relay, the clash of --rate and --window, and the defaults
 * still marked by a negative number or zero. Every rejection goes through fail, so the caller gets
 * the reason and the usage text together.
 */
#include "load_options.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>

#include "load_message.h"
#include "option_values.h"

namespace {

// Shown by --help on standard output and handed to usage_error for every rejected command line.
// The defaults are written out here as plain text, so a change to one in load_options.h or at the
// end of parse_load_options (20 seconds of drain, 15 until a message is lost) has to be made here
// too.
const char usage[] =
    "usage: gnb_load --relay ADDRESS[:PORT] [--bind ADDRESS] [--associations N] [--streams S]\n"
    "                [--rate MSG_PER_S | --window W] [--count K] [--duration SECONDS]\n"
    "                [--size BYTES] [--echo] [--drain SECONDS] [--lost-after SECONDS]\n"
    "                [--run ID] [--first-association I] [--progress SECONDS] [--report FILE]\n"
    "                [--send-times FILE] [--no-delay]\n"
    "\n"
    "  -r, --relay ADDRESS[:PORT]   the relay's N2 address (port 38412 unless given)\n"
    "  -b, --bind ADDRESS           local address(es): IPv4 or IPv6, comma-separated for\n"
    "                               a multihomed association\n"
    "  -n, --associations N         associations to open (default 1)\n"
    "  -s, --streams S              streams 0..S-1 of each association carry messages (default 1)\n"
    "  -R, --rate MSG_PER_S         messages per second over all associations (default: as fast\n"
    "                               as the associations take them)\n"
    "  -w, --window W               closed loop: at most W messages per association awaiting\n"
    "                               their downlink (implies --echo)\n"
    "  -c, --count K                messages per (association, stream) (default 1 without --duration)\n"
    "  -d, --duration SECONDS       stop sending after SECONDS\n"
    "  -z, --size BYTES             bytes per message (default and least: the smallest tagged message)\n"
    "  -e, --echo                   every message comes back as a downlink: wait for them\n"
    "      --drain SECONDS          wait for downlinks this long after the last send\n"
    "                               (default 20 with --echo, else 0)\n"
    "      --lost-after SECONDS     a message whose downlink has not come after SECONDS no longer\n"
    "                               holds its window place (default 15)\n"
    "      --run ID                 run number written in every message (default: the process id)\n"
    "      --first-association I    index of the first association in the messages (default 0)\n"
    "  -P, --progress SECONDS       a progress line on standard error every SECONDS\n"
    "  -o, --report FILE            write the report line to FILE instead of standard output\n"
    "      --send-times FILE        one line per message sent: \"RUN ASSOCIATION STREAM SEQUENCE NS\",\n"
    "                               NS its send time on the monotonic clock (that of amf_sim's records)\n"
    "      --no-delay               SCTP_NODELAY on every association: a message leaves when sent,\n"
    "                               not held until the relay acknowledges the one before (its\n"
    "                               delayed acknowledgement, up to 200 ms); for timing by send times\n"
    "  -h, --help                   this text\n";

// Passes on usage_error's result so that a check can report and leave in one return statement.
bool fail(const std::string& reason) { return usage_error("gnb_load", usage, reason); }

}  // namespace

// After a failure `options` may hold the values read before the bad one, so it must not be used. A
// value option given twice keeps its last value. A caller has to look at `help` before using
// `options`, because the help path skips the final checks and defaults.
bool parse_load_options(int argc, char** argv, load_options& options, bool& help) {
  // Options without a short letter start at 1000, above any character code, so they cannot collide
  // with the letters in the same switch.
  enum { drain_option = 1000, lost_after_option, run_option, first_option, send_times_option, no_delay_option };
  // A null flag pointer makes getopt_long return the last field, so long and short forms share a
  // case. A letter added here also belongs in the short option string below, and the all-zero
  // entry must stay last: it ends the table.
  static const struct option long_options[] = {
      {"relay", required_argument, nullptr, 'r'},       {"bind", required_argument, nullptr, 'b'},
      {"associations", required_argument, nullptr, 'n'}, {"streams", required_argument, nullptr, 's'},
      {"rate", required_argument, nullptr, 'R'},        {"window", required_argument, nullptr, 'w'},
      {"count", required_argument, nullptr, 'c'},       {"duration", required_argument, nullptr, 'd'},
      {"size", required_argument, nullptr, 'z'},        {"echo", no_argument, nullptr, 'e'},
      {"drain", required_argument, nullptr, drain_option},
      {"lost-after", required_argument, nullptr, lost_after_option},
      {"run", required_argument, nullptr, run_option},
      {"first-association", required_argument, nullptr, first_option},
      {"progress", required_argument, nullptr, 'P'},    {"report", required_argument, nullptr, 'o'},
      {"send-times", required_argument, nullptr, send_times_option},
      {"no-delay", no_argument, nullptr, no_delay_option},
      {"help", no_argument, nullptr, 'h'},              {nullptr, 0, nullptr, 0}};
  help = false;
  // relay_address already has a default, so its content cannot show whether --relay was given.
  bool relay_given = false;
  long value = 0;
  // Silences getopt's own messages; fail reports instead.
  opterr = 0;
  int c;
  // The leading colon makes a missing value come back as ':' rather than '?', which keeps the two
  // error messages apart.
  while ((c = getopt_long(argc, argv, ":r:b:n:s:R:w:c:d:z:eP:o:h", long_options, nullptr)) != -1) {
    // The word getopt has just consumed, for the error messages: with "gnb_load --rate" optind is
    // 2 afterwards and argv[1] is "--rate".
    const std::string name = argv[optind - 1];
    switch (c) {
      case 'r':
        if (!parse_address_port(optarg, options.relay_address, options.relay_port)) {
          return fail(std::string("bad --relay: ") + optarg);
        }
        relay_given = true;
        break;
      case 'b': options.bind_address = optarg; break;
      case 'n':
        if (!parse_whole_number(optarg, 1, 60000, value)) return fail(std::string("bad --associations: ") + optarg);
        options.associations = static_cast<int>(value);
        break;
      case 's':
        // Streams count from 0, so 65535 of them end at 65534, which fits the 16-bit stream of
        // load_tag.
        if (!parse_whole_number(optarg, 1, 65535, value)) return fail(std::string("bad --streams: ") + optarg);
        options.streams = static_cast<int>(value);
        break;
      case 'R':
        // A rate is no time span, but it is a fractional number too, so parse_seconds reads it.
        if (!parse_seconds(optarg, options.rate, false)) return fail(std::string("bad --rate: ") + optarg);
        break;
      case 'w':
        if (!parse_whole_number(optarg, 1, 1000000, value)) return fail(std::string("bad --window: ") + optarg);
        options.window = static_cast<int>(value);
        // Window places are freed by downlinks, so a window makes no sense without echo.
        options.echo = true;
        break;
      case 'c':
        // 0 is a count of its own: only the negative default is replaced after the loop.
        if (!parse_whole_number(optarg, 0, 1000000000, value)) return fail(std::string("bad --count: ") + optarg);
        options.count = value;
        break;
      case 'd':
        if (!parse_seconds(optarg, options.duration, false)) return fail(std::string("bad --duration: ") + optarg);
        break;
      case 'z':
        // The lower bound is the size of a message without filler, 80 bytes as load_message.cpp
        // builds it, so 80 to 16000 is accepted. Without --size the field stays 0, which
        // load_message raises to the smallest.
        if (!parse_whole_number(optarg, static_cast<long>(load_message_min_size()), load_message_max_size, value)) {
          return fail("bad --size: " + std::string(optarg) + " (" + std::to_string(load_message_min_size()) +
                      " to " + std::to_string(load_message_max_size) + ")");
        }
        options.size = static_cast<std::size_t>(value);
        break;
      case 'e': options.echo = true; break;
      case drain_option:
        if (!parse_seconds(optarg, options.drain, true)) return fail(std::string("bad --drain: ") + optarg);
        break;
      case lost_after_option:
        if (!parse_seconds(optarg, options.lost_after, false)) return fail(std::string("bad --lost-after: ") + optarg);
        break;
      case run_option:
        // Starts at 1 because 0 stands for "use the process id" below; the upper bound is the
        // largest uint32_t.
        if (!parse_whole_number(optarg, 1, 4294967295L, value)) return fail(std::string("bad --run: ") + optarg);
        options.run = static_cast<uint32_t>(value);
        break;
      case first_option:
        if (!parse_whole_number(optarg, 0, 1000000000, value)) return fail(std::string("bad --first-association: ") + optarg);
        options.first_association = static_cast<uint32_t>(value);
        break;
      case 'P':
        if (!parse_seconds(optarg, options.progress, false)) return fail(std::string("bad --progress: ") + optarg);
        break;
      case 'o': options.report_file = optarg; break;
      case send_times_option: options.send_times_file = optarg; break;
      case no_delay_option: options.no_delay = true; break;
      case 'h':
        // Returns before the --relay check, so --help works alone. A bad option placed before it
        // still fails first.
        help = true;
        std::fputs(usage, stdout);
        return true;
      case ':': return fail("option needs a value: " + name);
      default: return fail("unknown option: " + name);
    }
  }
  // glibc's getopt_long moves plain words behind the options, so a stray word is found here
  // wherever it stood.
  if (optind < argc) return fail(std::string("unexpected argument: ") + argv[optind]);
  if (!relay_given) return fail("--relay is required");
  if (options.rate > 0 && options.window > 0) return fail("give --rate or --window, not both");
  // With --duration alone the count stays -1 and time is the only limit; with neither, each stream
  // sends one message.
  if (options.count < 0 && options.duration < 0) options.count = 1;
  // Has to follow the loop, since --echo or --window may come after --drain or be the last option.
  if (options.drain < 0) options.drain = options.echo ? 20 : 0;
  if (options.run == 0) options.run = static_cast<uint32_t>(getpid());
  return true;
}
