#pragma once
// Writes series in the Prometheus text exposition format (version 0.0.4), the body of
// GET /metrics.

#include <string>
#include <vector>

#include "utils/relay_metrics.h"

namespace prometheus_text {

constexpr const char* content_type = "text/plain; version=0.0.4";

// The text of every family: its # HELP and # TYPE lines, then one line per sample.
std::string write(const std::vector<counters::family>& families);

}  // namespace prometheus_text
