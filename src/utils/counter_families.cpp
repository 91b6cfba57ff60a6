/*
 * Converts live counters and histograms into plain family records, copying the figures so that a
 * writer needs no access to the sources.
 */
#include "utils/counter_families.h"

#include <cstdio>
#include <stdexcept>

namespace counters {

family single(const char* name, const char* help, const char* type, double value) {
  return family{name, help, type, {sample{"", {}, value}}};
}

family labelled(const char* name, const char* help, const labelled_counter& series) {
  family out{name, help, "counter", {}};
  for (const auto& [values, count] : series.values()) {
    sample s;
    // Names and values pair up by position, so each value tuple must follow the order of
    // label_names().
    for (std::size_t i = 0; i < values.size(); ++i) s.labels.emplace_back(series.label_names()[i], values[i]);
    s.value = static_cast<double>(count);
    out.samples.push_back(std::move(s));
  }
  return out;
}

family labelled(const char* name, const char* help, const std::vector<const labelled_counter*>& parts) {
  // front() on an empty vector is undefined, and without a part there are no label names to take.
  if (parts.empty()) throw std::invalid_argument("a merged family needs at least one series");
  // Merges into a local counter set up with the first part's label names; the parts themselves
  // stay unchanged.
  labelled_counter merged(parts.front()->label_names());
  for (const labelled_counter* part : parts) merged.add_all(*part);
  return labelled(name, help, merged);
}

namespace {

std::string bound_text(double bound) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits: 0.005 stays "0.005" and 1.0 becomes
  // "1". Bounds must differ within those digits to get distinct labels.
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

}  // namespace

family timed(const char* name, const char* help, const histogram& series) {
  family out{name, help, "histogram", {}};
  // One snapshot feeds the buckets, the sum and the count, instead of a separate read for each.
  histogram::snapshot snap = series.read();
  for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
    // An entry past the last bound is the overflow bucket: bounds 0.1 and 1 with three cumulative
    // counts give le "0.1", "1" and "+Inf".
    std::string le = i < snap.upper_bounds.size() ? bound_text(snap.upper_bounds[i]) : "+Inf";
    out.samples.push_back(sample{"_bucket", {{"le", le}}, static_cast<double>(snap.cumulative[i])});
  }
  out.samples.push_back(sample{"_sum", {}, snap.sum_seconds});
  out.samples.push_back(sample{"_count", {}, static_cast<double>(snap.count)});
  return out;
}

}  // namespace counters
