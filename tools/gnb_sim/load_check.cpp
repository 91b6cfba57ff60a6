// load_check: what of a load run reached the AMFs. Reads the report lines of gnb_load and the
// record files of one or several AMF simulators (amf_sim --record), and tells per
// (association, stream) what arrived, what was lost, duplicated or reordered. Records are taken
// in the order the simulators received them (their received_ns), across files.
//
//   load_check [--allow-lost N] [--all] --report FILE [--report FILE...] RECORD_FILE...
//   load_check ... --send-times FILE [--held-by RECORD_FILE] [--within MS] [--hold MS]
//              [--after NS | --after-time TIME] ...
//
// With the send times of gnb_load (--send-times), it also tells how many messages arrived within
// a bound of their send, leaving out those queued behind a message that the blackholed AMF (the
// one of --held-by, whose records count as received too) holds on their stream (see
// arrival_share.h), counting only the messages sent from a start time on when one is given.
//
// Prints one JSON line. Exit status: 0 no duplicate, no reordering, no misrouted message and at
// most N lost (default 0); 1 otherwise; 64 unusable input.

#include <getopt.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrival_share.h"
#include "hex_text.h"
#include "load_message.h"
#include "sequence_check.h"

namespace {

const char usage[] =
    "usage: load_check [--allow-lost N] [--all] --report FILE [--report FILE...]\n"
    "                  [--send-times FILE... [--held-by RECORD_FILE] [--within MS] [--hold MS]\n"
    "                   [--after NS | --after-time TIME]]\n"
    "                  RECORD_FILE...\n"
    "  -r, --report FILE      a report line of gnb_load (its file; several runs may be given)\n"
    "  -l, --allow-lost N     succeed with up to N messages lost (default 0)\n"
    "  -a, --all              list every (association, stream), not only those with a fault\n"
    "  -t, --send-times FILE  the send times of gnb_load --send-times: also count the messages\n"
    "                         that arrived within MS of their send (\"timely\" in the output)\n"
    "  -H, --held-by FILE     the record of an AMF that never answers: a message it received\n"
    "                         holds its stream for MS of --hold; the messages sent meanwhile on\n"
    "                         that stream are left out of the timely count\n"
    "  -w, --within MS        the bound of a timely arrival (default 100)\n"
    "  -o, --hold MS          how long a message received by that AMF holds its stream: the\n"
    "                         relay's exchange time-out (default 10000)\n"
    "  -A, --after NS         count only the messages sent at or after NS, on the monotonic\n"
    "                         clock of the send times\n"
    "  -T, --after-time TIME  the same from a time of the relay's log, YYYY-MM-DDTHH:MM:SS[.ffffff]\n"
    "                         in local time (taken to the monotonic clock as it stands now: run\n"
    "                         it on the machine and boot of the load)\n"
    "  -h, --help             this text\n";

using pair_key = std::tuple<uint32_t, uint32_t, uint16_t>;  // run, association, stream

// What is known of one stream of one run: sent comes from the reports, the rest from the records.
// Entries are made only while the reports are read, so a key not found later means a stream that
// no report named.
struct pair_state {
  uint64_t sent = 0;
  sequence_check arrivals;
  long relay_association = -1;  // from the path of the first arrival
  uint64_t misrouted = 0;       // arrived on another path than its association's and stream's
};

// All records are held in memory, because they can only be put in order once every file has been
// read.
struct record {
  long long received_ns;
  std::size_t order;  // file, then line: the tie-break
  std::string path;
  std::string n2_data;
  bool held = false;  // received by the AMF of --held-by
};

// Reads whole milliseconds and stores nanoseconds: "250" gives 250000000. "250ms", negative
// numbers and more than a day (86400000) are refused, and ns is then left alone.
bool to_milliseconds(const char* text, long long& ns) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 86400000) return false;
  ns = value * 1000000LL;
  return true;
}

// Reads the lines "RUN ASSOCIATION STREAM SEQUENCE NS" of gnb_load --send-times.
bool read_send_times(const std::string& name, arrival_share& share) {
  std::ifstream in(name);
  if (!in) return false;
  unsigned long run, association, stream, sequence;
  long long sent_ns;
  // Stops at the first field that is no number.
  while (in >> run >> association >> stream >> sequence >> sent_ns) {
    // Run, association and stream stand in the order of pair_key. main passes a pair_key to
    // share.received, and both must name the same stream.
    share.sent(arrival_share::stream_key(static_cast<uint32_t>(run), static_cast<uint32_t>(association),
                                         static_cast<uint16_t>(stream)),
               static_cast<uint32_t>(sequence), sent_ns);
  }
  // Tells the end of the file from a bad field: "1 2 x 4 5" stops early and fails, while a last
  // line cut short after "1 2 3" reaches the end and is ignored.
  return in.eof();
}

// "YYYY-MM-DDTHH:MM:SS[.ffffff]" of local time -> ns of the monotonic clock.
bool log_time_to_monotonic(const char* text, long long& ns) {
  struct tm fields = {};
  const char* rest = strptime(text, "%Y-%m-%dT%H:%M:%S", &fields);
  if (rest == nullptr) return false;
  long long fraction_ns = 0;
  if (*rest == '.') {
    // The first decimal is worth 100 ms and each further one a tenth of the one before: ".25"
    // gives 200000000 + 50000000 ns. After nine digits the scale is 0 and more digits add nothing.
    long long scale = 100000000;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) fraction_ns += (*rest - '0') * scale;
  }
  // Anything left over, such as a time zone suffix, is refused.
  if (*rest != '\0') return false;
  // Lets mktime work out whether daylight saving time applied. The 0 from the initialiser would
  // claim standard time and put summer times off by the daylight saving shift.
  fields.tm_isdst = -1;
  const time_t seconds = mktime(&fields);
  if (seconds == static_cast<time_t>(-1)) return false;
  struct timespec real, monotonic;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  // The nanosecond difference may be negative; the sum is right all the same.
  const long long offset_ns = (real.tv_sec - monotonic.tv_sec) * 1000000000LL + (real.tv_nsec - monotonic.tv_nsec);
  ns = static_cast<long long>(seconds) * 1000000000LL + fraction_ns - offset_ns;
  return true;
}

// Returns the exit status, so that main can report and leave in one statement.
int unusable(const std::string& reason) {
  std::fprintf(stderr, "load_check: %s\n%s", reason.c_str(), usage);
  return 64;
}

// "/namf-comm/v1/plugin_n2/<assoc>/<stream>" -> both numbers; false for any other path.
bool uplink_ids(const std::string& path, long& association, long& stream) {
  static const std::string prefix = "/namf-comm/v1/plugin_n2/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  char tail = 0;
  // The trailing %c matches only if something follows the second number. "3/1" fills two fields
  // and passes, "3/1/x" fills three and "3/" only one, so both are refused.
  return std::sscanf(path.c_str() + prefix.size(), "%ld/%ld%c", &association, &stream, &tail) == 2;
}

}  // namespace

// The reports are read first, as they say what to expect; then the records of all files are
// gathered, sorted by time and matched to the reported streams, and last the totals are formed.
// Sorting must come before matching, because p.arrivals is told only sequence numbers and learns
// the order from the order of the calls.
int main(int argc, char** argv) {
  static const struct option long_options[] = {{"report", required_argument, nullptr, 'r'},
                                               {"allow-lost", required_argument, nullptr, 'l'},
                                               {"all", no_argument, nullptr, 'a'},
                                               {"send-times", required_argument, nullptr, 't'},
                                               {"held-by", required_argument, nullptr, 'H'},
                                               {"within", required_argument, nullptr, 'w'},
                                               {"hold", required_argument, nullptr, 'o'},
                                               {"after", required_argument, nullptr, 'A'},
                                               {"after-time", required_argument, nullptr, 'T'},
                                               {"help", no_argument, nullptr, 'h'},
                                               {nullptr, 0, nullptr, 0}};
  std::vector<std::string> reports, send_times;
  std::string held_by;
  // Times are kept in nanoseconds throughout. A from_ns of 0 leaves no message out, as the
  // monotonic clock does not go below it.
  long long within_ns = 100 * 1000000LL, hold_ns = 10000 * 1000000LL, from_ns = 0;
  long allow_lost = 0;
  bool list_all = false;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, "r:l:at:H:w:o:A:T:h", long_options, nullptr)) != -1) {
    switch (c) {
      case 'r': reports.push_back(optarg); break;
      case 't': send_times.push_back(optarg); break;
      case 'H': held_by = optarg; break;
      case 'w':
        if (!to_milliseconds(optarg, within_ns)) return unusable(std::string("bad --within ") + optarg);
        break;
      case 'o':
        if (!to_milliseconds(optarg, hold_ns)) return unusable(std::string("bad --hold ") + optarg);
        break;
      case 'A': {
        char* end = nullptr;
        from_ns = std::strtoll(optarg, &end, 10);
        if (end == optarg || *end != '\0' || from_ns < 0) return unusable(std::string("bad --after ") + optarg);
        break;
      }
      // Writes the same from_ns as --after, so the later of the two options wins.
      case 'T':
        if (!log_time_to_monotonic(optarg, from_ns)) return unusable(std::string("bad --after-time ") + optarg);
        break;
      case 'l': {
        char* end = nullptr;
        allow_lost = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || allow_lost < 0) return unusable(std::string("bad --allow-lost ") + optarg);
        break;
      }
      case 'a': list_all = true; break;
      case 'h': std::fputs(usage, stdout); return 0;
      default: return unusable(std::string("bad option ") + argv[optind - 1]);
    }
  }
  if (reports.empty()) return unusable("--report is required");
  // The --held-by file alone is enough, since it joins the record files below.
  if (optind >= argc && held_by.empty()) return unusable("no record file");
  arrival_share share;
  // The files all feed one share, so several runs can be judged together.
  for (const std::string& name : send_times) {
    if (!read_send_times(name, share)) return unusable("cannot read the send times " + name);
  }

  std::map<pair_key, pair_state> pairs;
  for (const std::string& name : reports) {
    std::ifstream in(name);
    std::string line;
    // Only the first line is used, so each run needs a report file of its own.
    if (!in || !std::getline(in, line)) return unusable("cannot read the report " + name);
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, and is_object then refuses it.
    nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
    // is_object has to come first, because indexing by name throws on an array or a number. On an
    // object, a missing key reads as null and fails its type test.
    if (!report.is_object() || !report["run"].is_number_unsigned() || !report["per_stream"].is_array()) {
      return unusable(name + " is not a report of gnb_load");
    }
    uint32_t run = report["run"];
    for (const auto& entry : report["per_stream"]) {
      if (!entry.is_array() || entry.size() < 3) return unusable(name + ": bad per_stream entry");
      // The entry holds association, stream and number sent. The pair exists from here on even if
      // nothing arrives, which is how a wholly lost stream gets counted. If two reports name the
      // same triple, the later number replaces the earlier.
      pairs[pair_key(run, entry[0].get<uint32_t>(), entry[1].get<uint16_t>())].sent = entry[2].get<uint64_t>();
    }
  }

  std::vector<std::string> record_files(argv + optind, argv + argc);
  // Reading the file twice would make each of its messages look duplicated. Names are compared as
  // text, here and for the held flag, so the file must be spelled the same way in both places.
  if (!held_by.empty() && std::find(record_files.begin(), record_files.end(), held_by) == record_files.end()) {
    record_files.push_back(held_by);
  }
  std::vector<record> records;
  for (const std::string& file : record_files) {
    std::ifstream in(file);
    if (!in) return unusable("cannot read " + file);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
      if (!r.is_object()) continue;  // a line cut short by a killed simulator
      // Absent fields take the defaults, so a record without received_ns sorts to the front.
      // records.size() runs on across files and so numbers the records in reading order.
      record rec{r.value("received_ns", 0LL), records.size(), r.value("path", ""), "", file == held_by};
      // The body is a string that itself holds JSON, hence the second parse. If it is not an
      // object with a text n2_data, the record is kept with that field empty.
      nlohmann::json body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
      if (body.is_object() && body["n2_data"].is_string()) rec.n2_data = body["n2_data"];
      records.push_back(std::move(rec));
    }
  }
  // Stable, so records with equal times stay in the order of files and lines.
  std::stable_sort(records.begin(), records.end(),
                   [](const record& a, const record& b) { return a.received_ns < b.received_ns; });

  uint64_t untagged = 0, other = 0;
  for (const record& rec : records) {
    std::string bytes;
    load_tag tag;
    long association = -1, stream = -1;
    // The path, the hex text and the tag must all be readable, tried in that order. A record that
    // fails is only counted and does not change the exit status.
    if (!uplink_ids(rec.path, association, stream) || !from_hex(rec.n2_data, bytes) || !read_load_tag(bytes, tag)) {
      ++untagged;
      continue;
    }
    auto found = pairs.find(pair_key(tag.run, tag.association, tag.stream));
    // Sequences run from 1 to the number sent: with 100 sent, 100 is accepted while 0 and 101 go
    // to other. The end test must stay first, as found may not be dereferenced otherwise.
    if (found == pairs.end() || tag.sequence == 0 || tag.sequence > found->second.sent) {
      ++other;  // of a run not given, or never reported sent
      continue;
    }
    pair_state& p = found->second;
    // The relay's association numbers differ from the load's, so the first arrival sets which one
    // belongs to this pair. If association 5 first arrives on path 12/1, a later message of it on
    // 13/1 is misrouted. The stream has no such mapping and must equal the one in the tag.
    if (p.relay_association < 0) p.relay_association = association;
    if (association != p.relay_association || stream != tag.stream) ++p.misrouted;
    // A misrouted message still counts as arrived, so it is not reported as lost as well.
    p.arrivals.record(tag.sequence);
    // Done even without --send-times; the result is then never asked for.
    share.received(found->first, tag.sequence, rec.received_ns, rec.held);
  }

  uint64_t sent = 0, arrived = 0, lost = 0, duplicates = 0, reordered = 0, misrouted = 0;
  // Ordered JSON keeps the keys as inserted, so the output line has a fixed layout.
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const auto& [key, p] : pairs) {
    // Needs the number sent, because the arrivals alone cannot show that messages after the last
    // one are missing.
    uint64_t pair_lost = p.arrivals.missing(p.sent);
    sent += p.sent;
    arrived += p.arrivals.distinct();
    lost += pair_lost;
    duplicates += p.arrivals.duplicates();
    reordered += p.arrivals.reordered();
    misrouted += p.misrouted;
    // Only shortens the list. The totals above already include this pair.
    if (!list_all && pair_lost == 0 && p.arrivals.duplicates() == 0 && p.arrivals.reordered() == 0 && p.misrouted == 0) {
      continue;
    }
    nlohmann::ordered_json e;
    e["run"] = std::get<0>(key);
    e["association"] = std::get<1>(key);
    e["stream"] = std::get<2>(key);
    // Stays -1 when nothing of this pair arrived.
    e["relay_association"] = p.relay_association;
    e["sent"] = p.sent;
    e["arrived"] = p.arrivals.distinct();
    e["lost"] = pair_lost;
    e["duplicates"] = p.arrivals.duplicates();
    e["reordered"] = p.arrivals.reordered();
    e["misrouted"] = p.misrouted;
    listed.push_back(e);
  }
  nlohmann::ordered_json out;
  out["records"] = records.size();
  out["untagged"] = untagged;
  out["other"] = other;
  out["sent"] = sent;
  out["arrived"] = arrived;
  out["lost"] = lost;
  out["duplicates"] = duplicates;
  out["reordered"] = reordered;
  out["misrouted"] = misrouted;
  out["per_stream"] = listed;
  // The "timely" key is present only when send times were given.
  if (!send_times.empty()) {
    const arrival_share::result timely = share.share(within_ns, hold_ns, from_ns);
    nlohmann::ordered_json t;
    t["within_ms"] = within_ns / 1000000;
    t["after_ns"] = from_ns;
    t["sent"] = timely.sent;
    t["behind_held"] = timely.behind_held;
    t["counted"] = timely.counted;
    t["within"] = timely.within;
    t["never_arrived"] = timely.never_arrived;
    // The cast makes this a fraction, 95 of 100 being 0.95 where integer division would give 0.
    // With nothing counted the share is 0.0 instead of a division by zero.
    t["share"] = timely.counted > 0 ? static_cast<double>(timely.within) / timely.counted : 0.0;
    out["timely"] = t;
  }
  std::printf("%s\n", out.dump().c_str());
  // With --allow-lost 2, two lost messages still pass and three do not, while a single duplicate,
  // reordered or misrouted one always fails. Untagged and other records and the timely share have
  // no say. The cast is sound because negative values were refused when the option was read.
  bool ok = duplicates == 0 && reordered == 0 && misrouted == 0 && lost <= static_cast<uint64_t>(allow_lost);
  return ok ? 0 : 1;
}
