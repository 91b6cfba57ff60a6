/*
 * Renders counter families as scrape text and builds the one-label families whose values come from
 * probes. per_label_family bounds the number of samples before write() sees them; write() itself
 * prints whatever it is given, in order, and leaves escaping and number formatting to the two
 * helpers.
 */
#include "service_api/prometheus_text.h"

#include <cmath>
#include <cstdio>

namespace prometheus_text {

namespace {

// HELP text escapes the backslash and the line break; label values also the double quote.
void append_escaped(std::string& out, const std::string& text, bool quote) {
  // Works byte by byte, so UTF-8 text passes unchanged. With quote set, a"b becomes a\"b; without
  // it the quote stays bare.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void append_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char text[32];
    // Whole numbers (every count) in full, others with all the digits a double holds.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
      std::snprintf(text, sizeof text, "%.0f", value);
    } else {
      std::snprintf(text, sizeof text, "%.17g", value);
    }
    out += text;
  }
}

}  // namespace

counters::family per_label_family(const std::string& name, const std::string& help, const std::string& type,
                                  const std::string& label, const std::vector<std::pair<std::string, double>>& values) {
  counters::family out{name, help, type, {}};
  double other = 0;
  bool any_other = false;
  for (const auto& [value, number] : values) {
    // A value literally named "other" joins the remainder, since keeping it apart could give two
    // samples with the same label. Once the slots are full, all later values go there too.
    const bool kept_apart = out.samples.size() < counters::labelled_counter::slot_count &&
                            value.size() <= counters::labelled_counter::key_capacity && value != "other";
    if (kept_apart) {
      out.samples.push_back(counters::sample{"", {{label, value}}, number});
    } else {
      // For a 0/1 gauge the sum is a count: three folded AMFs of which two are up give 2.
      other += number;
      any_other = true;
    }
  }
  // The flag, not the sum, decides: folded values that add up to 0 must still show. The family can
  // thus hold slot_count + 1 samples.
  if (any_other) out.samples.push_back(counters::sample{"", {{label, "other"}}, other});
  return out;
}

std::string write(const std::vector<counters::family>& families) {
  std::string out;
  for (const counters::family& f : families) {
    out += "# HELP " + f.name + " ";
    append_escaped(out, f.help, false);
    out += "\n# TYPE " + f.name + " " + f.type + "\n";
    for (const counters::sample& s : f.samples) {
      // The suffix goes on the sample line only; a histogram's _bucket, _sum and _count lines
      // share the header of the bare name.
      out += f.name + s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i != 0) out += ',';
          out += s.labels[i].first + "=\"";
          append_escaped(out, s.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      append_value(out, s.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace prometheus_text
