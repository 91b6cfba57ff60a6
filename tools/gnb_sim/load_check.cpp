// load_check: what of a load run reached the AMFs. Reads the report lines of gnb_load and the
// record files of one or several AMF simulators (amf_sim --record), and tells per
// (association, stream) what arrived, what was lost, duplicated or reordered. Records are taken
// in the order the simulators received them (their received_ns), across files.
//
//   load_check [--allow-lost N] [--all] --report FILE [--report FILE...] RECORD_FILE...
//
// Prints one JSON line. Exit status: 0 no duplicate, no reordering, no misrouted message and at
// most N lost (default 0); 1 otherwise; 64 unusable input.

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "hex_text.h"
#include "load_message.h"
#include "sequence_check.h"

namespace {

const char usage[] =
    "usage: load_check [--allow-lost N] [--all] --report FILE [--report FILE...] RECORD_FILE...\n"
    "  -r, --report FILE      a report line of gnb_load (its file; several runs may be given)\n"
    "  -l, --allow-lost N     succeed with up to N messages lost (default 0)\n"
    "  -a, --all              list every (association, stream), not only those with a fault\n"
    "  -h, --help             this text\n";

using pair_key = std::tuple<uint32_t, uint32_t, uint16_t>;  // run, association, stream

struct pair_state {
  uint64_t sent = 0;
  sequence_check arrivals;
  long relay_association = -1;  // from the path of the first arrival
  uint64_t misrouted = 0;       // arrived on another path than its association's and stream's
};

struct record {
  long long received_ns;
  std::size_t order;  // file, then line: the tie-break
  std::string path;
  std::string n2_data;
};

int unusable(const std::string& reason) {
  std::fprintf(stderr, "load_check: %s\n%s", reason.c_str(), usage);
  return 64;
}

// "/namf-comm/v1/plugin_n2/<assoc>/<stream>" -> both numbers; false for any other path.
bool uplink_ids(const std::string& path, long& association, long& stream) {
  static const std::string prefix = "/namf-comm/v1/plugin_n2/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  char tail = 0;
  return std::sscanf(path.c_str() + prefix.size(), "%ld/%ld%c", &association, &stream, &tail) == 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const struct option long_options[] = {{"report", required_argument, nullptr, 'r'},
                                               {"allow-lost", required_argument, nullptr, 'l'},
                                               {"all", no_argument, nullptr, 'a'},
                                               {"help", no_argument, nullptr, 'h'},
                                               {nullptr, 0, nullptr, 0}};
  std::vector<std::string> reports;
  long allow_lost = 0;
  bool list_all = false;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, "r:l:ah", long_options, nullptr)) != -1) {
    switch (c) {
      case 'r': reports.push_back(optarg); break;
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
  if (optind >= argc) return unusable("no record file");

  std::map<pair_key, pair_state> pairs;
  for (const std::string& name : reports) {
    std::ifstream in(name);
    std::string line;
    if (!in || !std::getline(in, line)) return unusable("cannot read the report " + name);
    nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
    if (!report.is_object() || !report["run"].is_number_unsigned() || !report["per_stream"].is_array()) {
      return unusable(name + " is not a report of gnb_load");
    }
    uint32_t run = report["run"];
    for (const auto& entry : report["per_stream"]) {
      if (!entry.is_array() || entry.size() < 3) return unusable(name + ": bad per_stream entry");
      pairs[pair_key(run, entry[0].get<uint32_t>(), entry[1].get<uint16_t>())].sent = entry[2].get<uint64_t>();
    }
  }

  std::vector<record> records;
  for (int i = optind; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) return unusable(std::string("cannot read ") + argv[i]);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
      if (!r.is_object()) continue;  // a line cut short by a killed simulator
      record rec{r.value("received_ns", 0LL), records.size(), r.value("path", ""), ""};
      nlohmann::json body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
      if (body.is_object() && body["n2_data"].is_string()) rec.n2_data = body["n2_data"];
      records.push_back(std::move(rec));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const record& a, const record& b) { return a.received_ns < b.received_ns; });

  uint64_t untagged = 0, other = 0;
  for (const record& rec : records) {
    std::string bytes;
    load_tag tag;
    long association = -1, stream = -1;
    if (!uplink_ids(rec.path, association, stream) || !from_hex(rec.n2_data, bytes) || !read_load_tag(bytes, tag)) {
      ++untagged;
      continue;
    }
    auto found = pairs.find(pair_key(tag.run, tag.association, tag.stream));
    if (found == pairs.end() || tag.sequence == 0 || tag.sequence > found->second.sent) {
      ++other;  // of a run not given, or never reported sent
      continue;
    }
    pair_state& p = found->second;
    if (p.relay_association < 0) p.relay_association = association;
    if (association != p.relay_association || stream != tag.stream) ++p.misrouted;
    p.arrivals.record(tag.sequence);
  }

  uint64_t sent = 0, arrived = 0, lost = 0, duplicates = 0, reordered = 0, misrouted = 0;
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const auto& [key, p] : pairs) {
    uint64_t pair_lost = p.arrivals.missing(p.sent);
    sent += p.sent;
    arrived += p.arrivals.distinct();
    lost += pair_lost;
    duplicates += p.arrivals.duplicates();
    reordered += p.arrivals.reordered();
    misrouted += p.misrouted;
    if (!list_all && pair_lost == 0 && p.arrivals.duplicates() == 0 && p.arrivals.reordered() == 0 && p.misrouted == 0) {
      continue;
    }
    nlohmann::ordered_json e;
    e["run"] = std::get<0>(key);
    e["association"] = std::get<1>(key);
    e["stream"] = std::get<2>(key);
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
  std::printf("%s\n", out.dump().c_str());
  bool ok = duplicates == 0 && reordered == 0 && misrouted == 0 && lost <= static_cast<uint64_t>(allow_lost);
  return ok ? 0 : 1;
}
