/*
 * Computes one weight per list position by multiplying a base value by the percentage that AMF
 * keeps. Weights stay unset when the shares would change nothing or cannot be matched to the list,
 * and the reason then names the plain choice.
 */
#include "relay/pool_weighting.h"

#include <algorithm>

namespace amf_application {

const char* choice_reason_name(choice_reason reason) {
  switch (reason) {
    case choice_reason::tmsi: return "tmsi";
    case choice_reason::set: return "set";
    case choice_reason::weight: return "weight";
    case choice_reason::capacity: return "capacity";
    case choice_reason::rotation: return "rotation";
  }
  return "rotation";
}

weighting weigh(const std::vector<std::string>& list, const std::optional<slot_weights>& load,
                const std::optional<std::vector<amf_share>>& shares) {
  weighting out;
  out.reason = load ? choice_reason::weight : choice_reason::rotation;
  // Shares are matched to the list by position, so a differing size makes them unusable.
  if (!shares || shares->size() != list.size()) return out;

  std::vector<int64_t> base(list.size(), 1);
  if (load) {
    for (std::size_t i = 0; i < list.size(); ++i) base[i] = weight_of(list[i], *load);
  } else {
    int64_t sum = 0;
    int64_t known = 0;
    for (const amf_share& share : *shares) {
      if (!share.capacity) continue;
      sum += *share.capacity;
      ++known;
    }
    if (known > 0) {
      out.reason = choice_reason::capacity;
      // Adding half the divisor rounds to nearest: capacities 100 and 255 give (355 + 1) / 2 =
      // 178.
      const int64_t mean = (sum + known / 2) / known;
      for (std::size_t i = 0; i < list.size(); ++i) base[i] = (*shares)[i].capacity.value_or(mean);
    }
  }
  const bool all_whole = std::all_of(shares->begin(), shares->end(), [](const amf_share& s) { return s.percent == 100; });
  if (all_whole && out.reason != choice_reason::capacity) return out;
  std::vector<int64_t> weights(list.size());
  // Not divided by 100: base 178 at 50 percent gives 8900, and 0 percent gives 0.
  for (std::size_t i = 0; i < list.size(); ++i) weights[i] = base[i] * (*shares)[i].percent;
  out.weights = std::move(weights);
  return out;
}

}  // namespace amf_application
