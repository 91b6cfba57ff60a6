// ue_answers: how soon new UEs are answered through the relay. Opens N associations, sends each
// one's NGSetupRequest on stream 0 and waits (bounded) for the answers, then sends U
// InitialUEMessages spread over the associations (stream 1, RAN-UE-NGAP-IDs 1, 2, ... per
// association), paced at a rate, and times the first DownlinkNASTransport that comes back for
// each. Prints one JSON line.
//
// Exit status: 0 the run went through (however many UEs were answered), 2 an association or a
// send failed, 64 a bad command line.

#include <getopt.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gnb_association.h"
#include "ngap_messages.h"
#include "option_values.h"
#include "sim_ngap.h"
#include "ue_answer_times.h"

namespace {

const char usage[] =
    "usage: ue_answers --relay ADDRESS[:PORT] --setup-file FILE [--associations N] [--ues U]\n"
    "                  [--rate UE_PER_S] [--setup-wait SECONDS] [--within MS] [--drain SECONDS]\n"
    "\n"
    "  -r, --relay ADDRESS[:PORT]  the relay's N2 address (port 38412 unless given)\n"
    "  -f, --setup-file FILE       the NGSetupRequest each association sends first, as hex text\n"
    "  -n, --associations N        associations (gNBs) to open (default 8)\n"
    "  -u, --ues U                 new UEs in all, one InitialUEMessage each (default 80)\n"
    "  -R, --rate UE_PER_S         InitialUEMessages per second over all associations (default 20)\n"
    "  -s, --setup-wait SECONDS    how long to wait for the NGSetupResponses (default 5); the UEs\n"
    "                              go out then, answered or not\n"
    "  -w, --within MS             the bound of a timely answer (default 1000)\n"
    "  -d, --drain SECONDS         how long to wait for answers after the last send (default 3)\n"
    "  -h, --help                  this text\n";

namespace build = amf_sim::ngap_messages;

// Nanoseconds on a clock that does not jump when the system time is set, so differences are true
// durations; the value itself is not a date.
long long monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

struct options {
  std::string relay_address = "127.0.0.1";
  uint16_t relay_port = 38412;
  std::string setup_file;
  int associations = 8;
  long ues = 80;
  double rate = 20;
  double setup_wait = 5;
  long within_ms = 1000;
  double drain = 3;
};

// Always false, so parse can print the reason and leave in one return statement.
bool fail(const std::string& reason) { return usage_error("ue_answers", usage, reason); }

// false after the reason; `help` set (and true) for --help.
bool parse(int argc, char** argv, options& o, bool& help) {
  static const struct option long_options[] = {
      {"relay", required_argument, nullptr, 'r'},      {"setup-file", required_argument, nullptr, 'f'},
      {"associations", required_argument, nullptr, 'n'}, {"ues", required_argument, nullptr, 'u'},
      {"rate", required_argument, nullptr, 'R'},       {"setup-wait", required_argument, nullptr, 's'},
      {"within", required_argument, nullptr, 'w'},     {"drain", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},             {nullptr, 0, nullptr, 0}};
  help = false;
  bool relay_given = false;
  long value = 0;
  // With opterr at 0 and the leading ':' in the option string, getopt_long prints nothing itself
  // and returns ':' for a missing value, '?' for an unknown option; both then reach fail below.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":r:f:n:u:R:s:w:d:h", long_options, nullptr)) != -1) {
    // optind already points past what was just read, so this is the last argument consumed; only
    // the two error cases use it.
    const std::string name = argv[optind - 1];
    switch (c) {
      case 'r':
        if (!parse_address_port(optarg, o.relay_address, o.relay_port)) return fail(std::string("bad --relay: ") + optarg);
        relay_given = true;
        break;
      case 'f': o.setup_file = optarg; break;
      case 'n':
        if (!parse_whole_number(optarg, 1, 10000, value)) return fail(std::string("bad --associations: ") + optarg);
        o.associations = static_cast<int>(value);
        break;
      case 'u':
        if (!parse_whole_number(optarg, 1, 1000000, o.ues)) return fail(std::string("bad --ues: ") + optarg);
        break;
      case 'R':
        // The seconds parser serves for the rate as well; zero is refused because run() divides by
        // the rate.
        if (!parse_seconds(optarg, o.rate, false)) return fail(std::string("bad --rate: ") + optarg);
        break;
      case 's':
        if (!parse_seconds(optarg, o.setup_wait, true)) return fail(std::string("bad --setup-wait: ") + optarg);
        break;
      case 'w':
        if (!parse_whole_number(optarg, 1, 86400000, o.within_ms)) return fail(std::string("bad --within: ") + optarg);
        break;
      case 'd':
        if (!parse_seconds(optarg, o.drain, true)) return fail(std::string("bad --drain: ") + optarg);
        break;
      case 'h':
        // Returns before the checks for required options, so --help works alone; main tells it
        // from a normal parse by `help`.
        help = true;
        std::fputs(usage, stdout);
        return true;
      case ':': return fail("option needs a value: " + name);
      default: return fail("unknown option: " + name);
    }
  }
  if (optind < argc) return fail(std::string("unexpected argument: ") + argv[optind]);
  if (!relay_given) return fail("--relay is required");
  if (o.setup_file.empty()) return fail("--setup-file is required");
  return true;
}

// One measurement from start to finish. run() opens the links and sends the setups, waits for
// setup answers, sends the UEs at their due times, then drains. Whenever it has to wait it does so
// in read_ready(), which hands each message to take(), so answers are collected during pacing as
// well as afterwards. An association's index in `links` is also its number in `times` and in the
// error texts.
class ue_run {
 public:
  explicit ue_run(const options& o) : o(o) {}

  int run() {
    std::ifstream in(o.setup_file);
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const build::bytes setup = build::from_hex(hex);
    // Reading to the end through the iterators leaves the stream state good, so `!in` means the
    // file could not be opened; an empty result covers text that yields no bytes.
    if (!in || setup.empty()) {
      std::fprintf(stderr, "ue_answers: cannot read an NGSetupRequest from %s\n", o.setup_file.c_str());
      return 64;
    }
    // Computed once before the loop, so every open gets the same deadline instead of a fresh 30 s
    // per association.
    const long deadline_ms = monotonic_ms() + 30000;
    for (int i = 0; i < o.associations; ++i) {
      auto link = std::make_unique<gnb_association>();
      const std::string error = link->open(o.relay_address, o.relay_port, "", 2, deadline_ms, 30000);
      if (!error.empty()) return broken("association " + std::to_string(i) + ": " + error);
      // Setups go on stream 0 and UE messages on stream 1, so two outgoing streams are needed.
      if (link->out_streams() < 2) return broken("association " + std::to_string(i) + ": the relay grants 1 stream");
      // The UEs are timed from their send: each must leave when it is sent.
      if (const int err = link->send_without_delay()) {
        return broken("association " + std::to_string(i) + ": SCTP_NODELAY: " + std::strerror(err));
      }
      if (const int err = link->send(std::string(setup.begin(), setup.end()), 0, 60)) {
        return broken("NGSetupRequest on association " + std::to_string(i) + ": " + std::strerror(err));
      }
      links.push_back(std::move(link));
    }
    const long long setup_end = monotonic_ns() + static_cast<long long>(o.setup_wait * 1e9);
    // Running out of time here is not an error: the UEs are sent anyway and the output shows how
    // many setups were answered. Only a failed association ends the run, and read_ready has
    // already printed why.
    while (setups_answered < links.size() && monotonic_ns() < setup_end) {
      if (!read_ready(setup_end)) return 2;
    }

    const long long start = monotonic_ns();
    long sent = 0;
    while (sent < o.ues) {
      // Each due time is counted from `start`, not from the previous send, so delays do not add
      // up: at 20 per second, UE number 3 (from 0) is due at 150 ms even if number 2 left late.
      // When behind, the loop sends back to back until it has caught up.
      const long long due = start + static_cast<long long>(std::llround(sent / o.rate * 1e9));
      if (monotonic_ns() >= due) {
        // Deals the UEs out in turn and raises the ID after each full round: with 8 associations,
        // UE 9 (from 0) goes to association 1 with RAN ID 2. No pair repeats, so each UE gets its
        // own entry in `times`.
        const auto association = static_cast<uint32_t>(sent % links.size());
        const auto ran_id = static_cast<uint32_t>(sent / links.size() + 1);
        const build::bytes message = build::initial_ue_message(ran_id);
        // Recorded before the send, so time spent inside send() counts towards the answer time,
        // and the entry exists before any answer can be looked up.
        times.sent(association, ran_id, monotonic_ns());
        if (const int err = links[association]->send(std::string(message.begin(), message.end()), 1, 60)) {
          return broken("InitialUEMessage on association " + std::to_string(association) + ": " + std::strerror(err));
        }
        ++sent;
        continue;
      }
      if (!read_ready(due)) return 2;
    }
    const long long drain_end = monotonic_ns() + static_cast<long long>(o.drain * 1e9);
    // Ends early once every UE has its answer; otherwise it waits out the drain time, and late UEs
    // stay unanswered in the totals.
    while (!times.all_answered() && monotonic_ns() < drain_end) {
      if (!read_ready(drain_end)) return 2;
    }

    nlohmann::ordered_json out;
    out["associations"] = links.size();
    out["setups_answered"] = setups_answered;
    out["ues"] = times.ues();
    out["answered"] = times.answered_count();
    out["within_ms"] = o.within_ms;
    out["within"] = times.within(o.within_ms * 1000000LL);
    // The divisor is not zero: parse accepts no fewer than one UE, and each was recorded above.
    out["share"] = static_cast<double>(times.within(o.within_ms * 1000000LL)) / static_cast<double>(times.ues());
    const long long slowest = times.slowest_ns();
    // Keeps -1 as the mark for no answers instead of scaling it; otherwise 2500000 ns becomes 2.5.
    out["slowest_ms"] = slowest < 0 ? -1.0 : slowest / 1e6;
    out["other_downlinks"] = other_downlinks;
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }

 private:
  // Gives run() its exit status 2, while give_up gives read_ready its false; both print the reason
  // once.
  int broken(const std::string& reason) {
    give_up(reason);
    return 2;
  }
  static bool give_up(const std::string& reason) {
    std::fprintf(stderr, "ue_answers: %s\n", reason.c_str());
    return false;
  }

  // Reads what comes until `until_ns` or the first message; false when an association failed.
  bool read_ready(long long until_ns) {
    std::vector<struct pollfd> watched;
    // Rebuilt on every call in the order of `links`, so watched[i] belongs to links[i].
    for (const auto& link : links) watched.push_back({link->fd(), POLLIN, 0});
    // Rounded up to whole milliseconds: with 0.4 ms left, poll gets 1 rather than 0 and the caller
    // does not spin. A time already past gives 0, a check without waiting.
    const long long left_ms = std::max(0LL, (until_ns - monotonic_ns() + 999999) / 1000000);
    // The cap of one second keeps the value within int, since a drain of 10^7 seconds would be
    // 10^10 ms. Returning early is harmless because the callers loop on their own clock.
    const int ready = poll(watched.data(), watched.size(), static_cast<int>(std::min(left_ms, 1000LL)));
    // An interrupted poll is no failure: the loop below is skipped and the caller checks its time
    // again.
    if (ready < 0 && errno != EINTR) return give_up(std::string("poll: ") + std::strerror(errno));
    for (std::size_t i = 0; ready > 0 && i < links.size(); ++i) {
      // Any event leads to a read, not just POLLIN, because poll also reports errors and hang-ups
      // that were not asked for.
      if (watched[i].revents == 0) continue;
      std::string message, error;
      uint16_t stream = 0;
      uint32_t ppid = 0;
      // One read per ready association and call; what is still queued makes the next poll return
      // at once.
      switch (links[i]->read(message, stream, ppid, error)) {
        case gnb_association::read_result::message: take(static_cast<uint32_t>(i), message); break;
        case gnb_association::read_result::nothing_yet: break;
        case gnb_association::read_result::ended:
          return give_up("association " + std::to_string(i) + " ended");
        case gnb_association::read_result::failed:
          return give_up("association " + std::to_string(i) + ": " + error);
      }
    }
    return true;
  }

  void take(uint32_t association, const std::string& message) {
    const auto outline = sim_ngap::read_outline(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    if (outline && outline->is(sim_ngap::pdu_kind::successful, sim_ngap::procedure_ng_setup)) {
      ++setups_answered;
    } else if (!outline || !outline->is(sim_ngap::pdu_kind::initiating, sim_ngap::procedure_downlink_nas_transport) ||
               !outline->ran_ue_ngap_id || !times.answered(association, *outline->ran_ue_ngap_id, monotonic_ns())) {
      ++other_downlinks;
    }
  }

  // A reference, so the options must outlive the run; in main they do.
  const options& o;
  std::vector<std::unique_ptr<gnb_association>> links;
  ue_answer_times times;
  std::size_t setups_answered = 0;
  uint64_t other_downlinks = 0;
};

}  // namespace

int main(int argc, char** argv) {
  options o;
  bool help = false;
  if (!parse(argc, argv, o, help)) return 64;
  if (help) return 0;
  return ue_run(o).run();
}
