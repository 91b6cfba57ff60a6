/*
 * Picks an address from the caller's list: without weights by a rotating counter, with weights by
 * running totals kept between calls. `pick` turns slot weights into one weight per list position,
 * while `pick_weighted` is given them; both then go through `smooth_locked`, which falls back on
 * the rotation when no position can win by weight. The `_locked` methods rely on the mutex that
 * the two public methods take.
 */
#include "relay/new_ue_choice.h"

namespace amf_application {

int64_t weight_of(const std::string& address, const slot_weights& weights) {
  for (std::size_t k = 0; k < weights.addresses.size(); ++k) {
    if (address == weights.addresses[k]) return weights.weights[k] > 0 ? weights.weights[k] : 0;
  }
  return 1;
}

std::optional<std::string> new_ue_choice::pick(const std::vector<std::string>& list,
                                               const std::function<bool(const std::string&)>& avoid,
                                               const std::optional<slot_weights>& weights) {
  std::lock_guard<std::mutex> lock(mutex);
  if (list.empty()) return std::nullopt;
  if (!weights) return rotate_locked(list, avoid);

  std::vector<int64_t> per_position(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) per_position[i] = weight_of(list[i], *weights);
  return smooth_locked(list, avoid, per_position);
}

std::optional<std::string> new_ue_choice::pick_weighted(const std::vector<std::string>& list,
                                                        const std::function<bool(const std::string&)>& avoid,
                                                        const std::vector<int64_t>& weights) {
  std::lock_guard<std::mutex> lock(mutex);
  if (list.empty() || weights.size() != list.size()) return std::nullopt;
  return smooth_locked(list, avoid, weights);
}

std::optional<std::string> new_ue_choice::smooth_locked(const std::vector<std::string>& list,
                                                        const std::function<bool(const std::string&)>& avoid,
                                                        const std::vector<int64_t>& weights) {
  // The running weights hold only for the list and weights they grew under, so a change in either,
  // even of order, starts them again from 0.
  if (list != weighted_list || weights != weighted_weights) {
    weighted_list = list;
    weighted_weights = weights;
    current.assign(list.size(), 0);
  }
  int64_t total = 0;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (avoid(list[i])) continue;
    const int64_t weight = weights[i] > 0 ? weights[i] : 0;
    if (weight == 0) continue;
    // With weights 2 and 1 the running weights reach 2,1 (first wins, left at -1,1), then 1,2
    // (second wins, left at 1,-1), then 3,0 (first wins, left at 0,0): two picks to one.
    current[i] += weight;
    total += weight;
    if (!best || current[i] > current[*best]) best = i;
  }
  if (!best) return rotate_locked(list, avoid);  // every candidate has weight 0
  // Only the weights added in this call are taken back, so avoided positions neither gain nor pay.
  current[*best] -= total;
  return list[*best];
}

std::optional<std::string> new_ue_choice::rotate_locked(const std::vector<std::string>& list,
                                                        const std::function<bool(const std::string&)>& avoid) {
  for (std::size_t tries = 0; tries < list.size(); ++tries) {
    // An avoided address uses up a step of the counter too; one pass over the list bounds the
    // search.
    const std::string& candidate = list[rotation++ % list.size()];
    if (!avoid(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace amf_application
