#pragma once
// Writes series in the Prometheus text exposition format (version 0.0.4), the body of
// GET /metrics.

#include <string>
#include <utility>
#include <vector>

#include "utils/counter_families.h"

namespace prometheus_text {

constexpr const char* content_type = "text/plain; version=0.0.4";

// The text of every family: its # HELP and # TYPE lines, then one line per sample.
std::string write(const std::vector<counters::family>& families);

// A family of one label whose values are read when scraped (per-AMF levels and counts), in the
// order given. As in the labelled counters, at most labelled_counter::slot_count values are
// kept apart and none longer than labelled_counter::key_capacity bytes: the others are summed
// under "other", so that a long AMF list cannot grow the answer without bound.
counters::family per_label_family(const std::string& name, const std::string& help, const std::string& type,
                                  const std::string& label, const std::vector<std::pair<std::string, double>>& values);

}  // namespace prometheus_text
