#pragma once
// Series as a scrape reads them: families of samples made from the counter types. Each layer
// keeps its own counter set with its own vocabulary; the metrics listener puts their families
// together in one fixed order.

#include <string>
#include <utility>
#include <vector>

#include "utils/counters.h"

namespace counters {

// One line of a family: name suffix ("" or "_bucket", "_sum", "_count"), labels, value.
struct sample {
  std::string suffix;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// One named series with its help text and Prometheus type ("counter", "gauge", "histogram").
struct family {
  std::string name;
  std::string help;
  std::string type;
  std::vector<sample> samples;
};

// A family of one unlabelled value.
family single(const char* name, const char* help, const char* type, double value);
// A counter family with one sample per label set, in the series' order.
family labelled(const char* name, const char* help, const labelled_counter& series);
// One counter family made of series that several layers count apart under the same labels:
// the samples come in the order one series holding all of them would give.
family labelled(const char* name, const char* help, const std::vector<const labelled_counter*>& parts);
// A histogram family: cumulative buckets ending in +Inf, then the sum and the count.
family timed(const char* name, const char* help, const histogram& series);

}  // namespace counters
