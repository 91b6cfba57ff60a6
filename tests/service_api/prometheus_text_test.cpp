/*
 * Checks the text a scraper gets by reading it back. A small parser turns the text into types,
 * helps and samples and notes the breaches of the format it finds, so a test can expect no errors
 * and then look at values. The families are written by hand, collected from the relay's counters,
 * or built from probes and from pairs of label and value. Exact text is compared where layout and
 * order matter.
 */
#include "service_api/prometheus_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service_api/metrics_server.h"
#include "service_api/metric_sets.h"

namespace {

using counters::family;
using counters::sample;

// What a scraper reads back from the text: the declared types and helps, and every sample.
struct parsed_sample {
  std::string name;  // with its suffix
  std::map<std::string, std::string> labels;
  double value;
};
struct parsed_text {
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> helps;
  std::vector<parsed_sample> samples;
  // Gathered instead of thrown, so one failed comparison shows all the problems noted in the text.
  std::vector<std::string> errors;
};

// Reads from i up to the first end character that is not escaped and leaves i on it, for the
// caller to step over. A backslash takes the next character with it: n becomes a line break, a
// quote or backslash stands for itself. A backslash at the very end of the text makes at() throw.
std::string unescape(const std::string& text, std::size_t& i, char end) {
  std::string out;
  for (; i < text.size() && text[i] != end; ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    char next = text.at(++i);
    out += next == 'n' ? '\n' : next;
  }
  return out;
}

// A strict reader of the text format: a sample must follow the TYPE of its family, names and
// label names must be valid, label values quoted and escaped, values numbers, lines ended.
parsed_text parse(const std::string& text) {
  parsed_text out;
  // getline returns a last line the same with or without its line break, so this has to be checked
  // on the whole text.
  if (!text.empty() && text.back() != '\n') out.errors.push_back("text does not end with a line break");
  std::istringstream lines(text);
  std::string line;
  std::string current_family;
  // The cast matters: isalpha and isalnum are undefined for negative values, which a plain char
  // can hold. Digits are allowed only after the first character.
  auto valid_name = [](const std::string& n) {
    if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_' || n[0] == ':')) return false;
    for (char c : n) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
    }
    return true;
  };
  while (std::getline(lines, line)) {
    // Both prefixes are seven characters long, so the name starts at index 7, and line[2] tells H
    // from T.
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::size_t space = line.find(' ', 7);
      std::string name = line.substr(7, space - 7);
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (!valid_name(name)) out.errors.push_back("bad family name: " + line);
      if (line[2] == 'H') {
        std::size_t i = 0;
        // Help has no closing mark, so the NUL end lets it run to the end of the line.
        out.helps[name] = unescape(rest, i, '\0');
      } else {
        if (out.types.count(name)) out.errors.push_back("second TYPE for " + name);
        static const std::set<std::string> known = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!known.count(rest)) out.errors.push_back("bad type: " + line);
        out.types[name] = rest;
        current_family = name;
      }
      continue;
    }
    // Whatever is not HELP or TYPE is read as a sample, so an empty line or another kind of
    // comment is reported as a bad name.
    parsed_sample s;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') s.name += line[i++];
    if (!valid_name(s.name)) out.errors.push_back("bad sample name: " + line);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t eq = line.find('=', i);
        std::string label = line.substr(i, eq - i);
        if (!valid_name(label) || eq + 1 >= line.size() || line[eq + 1] != '"') {
          out.errors.push_back("bad label: " + line);
          break;
        }
        // Steps over the equals sign and the opening quote. In le="0.5" i lands on the 0, and
        // unescape then leaves it on the closing quote.
        i = eq + 2;
        s.labels[label] = unescape(line, i, '"');
        ++i;  // closing quote
        if (i < line.size() && line[i] == ',') ++i;
      }
      ++i;  // closing brace
    }
    if (i >= line.size() || line[i] != ' ') {
      out.errors.push_back("no value: " + line);
      // A line without a value is left out of samples; after the other errors the sample is still
      // kept.
      continue;
    }
    std::string value = line.substr(i + 1);
    char* end = nullptr;
    s.value = std::strtod(value.c_str(), &end);
    // strtod accepts +Inf, and end must reach the terminator, so 3x is an error. An empty value
    // needs its own check, because there end already points at the terminator.
    if (value.empty() || *end != '\0') out.errors.push_back("bad value: " + line);
    // A matching prefix is enough, as a histogram's samples add _bucket, _sum or _count to the
    // family name.
    if (current_family.empty() || s.name.rfind(current_family, 0) != 0) {
      out.errors.push_back("sample outside its family: " + line);
    }
    out.samples.push_back(s);
  }
  return out;
}

TEST(PrometheusText, LabelValuesAndHelpSurviveEscaping) {
  const std::string awkward = "a \"quoted\" \\ back\nslash";
  // 12345678901 needs more than 32 bits and more than six digits, so a value cut short in type or
  // in printing would not read back equal. The samples number 2 + 1 + 4 = 7, and the empty family
  // adds none.
  std::vector<family> families = {
      {"test_events_total", "Help with \\ and\nnewline.", "counter",
       {sample{"", {{"reason", awkward}, {"code", "0"}}, 3}, sample{"", {{"reason", "plain"}, {"code", "200"}}, 12345678901}}},
      {"test_level", "A gauge.", "gauge", {sample{"", {}, -2}}},
      {"test_seconds", "A histogram.", "histogram",
       {sample{"_bucket", {{"le", "0.5"}}, 1}, sample{"_bucket", {{"le", "+Inf"}}, 2}, sample{"_sum", {}, 0.75},
        sample{"_count", {}, 2}}},
      {"test_empty_total", "No sample yet.", "counter", {}},
  };
  parsed_text parsed = parse(prometheus_text::write(families));
  EXPECT_EQ(parsed.errors, std::vector<std::string>{});
  EXPECT_EQ(parsed.helps["test_events_total"], "Help with \\ and\nnewline.");
  EXPECT_EQ(parsed.types["test_empty_total"], "counter");
  ASSERT_EQ(parsed.samples.size(), 7u);
  EXPECT_EQ(parsed.samples[0].labels["reason"], awkward);
  EXPECT_EQ(parsed.samples[0].labels["code"], "0");
  EXPECT_EQ(parsed.samples[1].value, 12345678901.0);
  EXPECT_EQ(parsed.samples[2].value, -2);
  EXPECT_EQ(parsed.samples[4].labels["le"], "+Inf");
  EXPECT_EQ(parsed.samples[5].value, 0.75);
}

// The relay's own series read back as a scraper sees them: each named series with its type,
// the histogram's buckets cumulative and ending in +Inf equal to its count.
TEST(PrometheusText, RelaySeriesParseWithTheirTypes) {
  n2_counters n2_counts;
  relay_counters fresh;
  api_counters api_counts;
  fresh.uplink_sent.add({"127.0.0.9", "200"}, 4);
  fresh.uplink_sent.add({"127.0.0.9", "0"});
  fresh.uplink_dropped.add({counters::uplink_drop::no_amf_address});
  // Three milliseconds lies above the first bucket's bound, so that bucket must read 0; both
  // observations fall in +Inf, which must read 2.
  fresh.uplink_duration.observe(std::chrono::milliseconds(3));
  fresh.uplink_duration.observe(std::chrono::seconds(20));
  n2_counts.sctp_associations.set(2);

  parsed_text parsed = parse(prometheus_text::write(collect(metric_sets{n2_counts, fresh, api_counts})));
  EXPECT_EQ(parsed.errors, std::vector<std::string>{});
  const std::map<std::string, std::string> expected_types = {
      {"plugin_sctp_associations", "gauge"},          {"plugin_uplink_received_total", "counter"},
      {"plugin_uplink_sent_total", "counter"},        {"plugin_uplink_dropped_total", "counter"},
      {"plugin_uplink_duration_seconds", "histogram"}, {"plugin_downlink_received_total", "counter"},
      {"plugin_downlink_sent_total", "counter"},      {"plugin_downlink_failed_total", "counter"},
      {"plugin_amf_list_size", "gauge"},              {"plugin_load_report_rounds_total", "counter"},
  };
  // A missing family gives an empty string through operator[], so it fails with its name shown.
  for (const auto& [name, type] : expected_types) EXPECT_EQ(parsed.types[name], type) << name;

  std::map<std::string, double> sent;
  std::vector<double> buckets;
  // Minus one tells a missing count sample from a count of zero.
  double count = -1;
  for (const parsed_sample& s : parsed.samples) {
    if (s.name == "plugin_uplink_sent_total") sent[s.labels.at("amf") + "/" + s.labels.at("code")] = s.value;
    if (s.name == "plugin_uplink_duration_seconds_bucket") buckets.push_back(s.value);
    if (s.name == "plugin_uplink_duration_seconds_count") count = s.value;
    if (s.name == "plugin_sctp_associations") {
      EXPECT_EQ(s.value, 2);
    }
    if (s.name == "plugin_uplink_dropped_total") {
      EXPECT_EQ(s.labels.at("reason"), "no_amf_address");
    }
  }
  // The whole map is compared, so an extra pair of amf and code fails as well as a missing one.
  EXPECT_EQ(sent, (std::map<std::string, double>{{"127.0.0.9/200", 4}, {"127.0.0.9/0", 1}}));
  ASSERT_FALSE(buckets.empty());
  for (std::size_t i = 1; i < buckets.size(); ++i) EXPECT_LE(buckets[i - 1], buckets[i]);
  EXPECT_EQ(buckets.back(), 2);
  EXPECT_EQ(buckets.front(), 0);
  EXPECT_EQ(count, 2);
}

// The series read from the probes when scraped, as a scraper gets them; unset probes give
// zero levels and no AMF at all.
TEST(PrometheusText, ProbedSeriesOfHeldMessagesAndAmfs) {
  metrics_probes probes;
  EXPECT_EQ(prometheus_text::write(probed_families(probes)),
            "# HELP plugin_uplink_held Uplink messages read from gNBs and not yet answered or dropped.\n"
            "# TYPE plugin_uplink_held gauge\n"
            "plugin_uplink_held 0\n"
            "# HELP plugin_uplink_oldest_held_seconds How long the oldest held uplink message has waited.\n"
            "# TYPE plugin_uplink_oldest_held_seconds gauge\n"
            "plugin_uplink_oldest_held_seconds 0\n"
            "# HELP plugin_amf_up 1 when the AMF is not ejected, else 0.\n"
            "# TYPE plugin_amf_up gauge\n"
            "# HELP plugin_amf_ejections_total Times the AMF was ejected since it joined the list.\n"
            "# TYPE plugin_amf_ejections_total counter\n");

  probes.uplink_held = [] { return int64_t{7}; };
  probes.oldest_held_seconds = [] { return 12.25; };
  // Each state gives two samples: the flag becomes 1 or 0 in plugin_amf_up, and the number goes to
  // plugin_amf_ejections_total.
  probes.amf_states = [] {
    return std::vector<amf_application::amf_ejection::amf_state>{{"127.0.0.1:9001", true, 0},
                                                                  {"127.0.0.1:9002", false, 4}};
  };
  const std::string text = prometheus_text::write(probed_families(probes));
  EXPECT_EQ(parse(text).errors, std::vector<std::string>{});
  // The two lines of an AMF family form one search string, so they must be adjacent and in list
  // order.
  for (const char* line : {"plugin_uplink_held 7\n", "plugin_uplink_oldest_held_seconds 12.25\n",
                           "plugin_amf_up{amf=\"127.0.0.1:9001\"} 1\nplugin_amf_up{amf=\"127.0.0.1:9002\"} 0\n",
                           "plugin_amf_ejections_total{amf=\"127.0.0.1:9001\"} 0\n"
                           "plugin_amf_ejections_total{amf=\"127.0.0.1:9002\"} 4\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// However long the AMF list and its addresses, the per-AMF series keep a bounded number of
// samples, and what does not fit is summed under "other", not lost.
TEST(PrometheusText, PerLabelFamilySumsWhatDoesNotFitUnderOther) {
  const std::size_t limit = counters::labelled_counter::slot_count;
  std::vector<std::pair<std::string, double>> values;
  for (std::size_t i = 0; i < limit + 10; ++i) values.emplace_back("10.0.0." + std::to_string(i), 1);
  // Standing first, the overlong address shows that it takes none of the slots: the first sample
  // below is still 10.0.0.0.
  values.insert(values.begin(), {std::string(counters::labelled_counter::key_capacity + 1, 'a'), 5});
  const family f = prometheus_text::per_label_family("test_up", "Up.", "gauge", "amf", values);
  ASSERT_EQ(f.samples.size(), limit + 1);
  EXPECT_EQ(f.samples.front().labels, (std::vector<std::pair<std::string, std::string>>{{"amf", "10.0.0.0"}}));
  EXPECT_EQ(f.samples.back().labels, (std::vector<std::pair<std::string, std::string>>{{"amf", "other"}}));
  EXPECT_EQ(f.samples.back().value, 15) << "the long address and the ten beyond the limit";
  double total = 0;
  for (const sample& s : f.samples) total += s.value;
  // Folding must not lose anything: limit + 10 values of one, and the long address's 5.
  EXPECT_EQ(total, static_cast<double>(limit + 10 + 5));
  EXPECT_EQ(parse(prometheus_text::write({f})).errors, std::vector<std::string>{});
}

}  // namespace
