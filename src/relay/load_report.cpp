#include "relay/load_report.h"

#include <cmath>

#include "process_frame/logger.h"
#include "relay/amf_registry.h"

namespace amf_application {

namespace {

constexpr int64_t weight_split_total = 50;            // the weights split this many units
constexpr double capability_conversion = 1000000.0;   // p = this / capability
constexpr double smallest_usable_capability = 1e-8;   // below it a round is abandoned
constexpr double two_to_the_63 = 9223372036854775808.0;

// a * b - c * d in 64 bits; false when any step overflows.
bool cross_difference(int64_t a, int64_t b, int64_t c, int64_t d, int64_t& result) {
  int64_t left = 0;
  int64_t right = 0;
  return !__builtin_mul_overflow(a, b, &left) && !__builtin_mul_overflow(c, d, &right) &&
         !__builtin_sub_overflow(left, right, &result);
}

// Steps 5 and 6: records the report in every slot whose address it carries; true when all
// four slots have now reported.
}  // namespace

bool amf_registry::record_in_slots(const load_report_settings& settings, const std::string& ip_address,
                                   int64_t queue_len, double capability) {
  for (int k = 0; k < amf_slot_count; ++k) {
    if (ip_address != settings.slot_addresses[k]) continue;
    msg_len[k] = queue_len;
    pro_cap[k] = truncate_capability(capability);
    isall[k] = true;
    if (!(std::fabs(capability) < two_to_the_63)) {
      Logger::plugin_server().warn("capability %f of %s does not fit a 64-bit integer, recorded as %ld", capability,
                                   ip_address.c_str(), static_cast<long>(pro_cap[k]));
    }
    Logger::plugin_server().debug("capability(%d) %d", k, static_cast<int>(pro_cap[k]));
  }
  for (int k = 0; k < amf_slot_count; ++k) {
    if (!isall[k]) {
      Logger::plugin_server().debug("update = false");
      return false;
    }
  }
  return true;
}

// Step 8: converts each slot's capability and clears the slot; false when the round is
// abandoned at a slot whose capability is below 1 (the later slots stay reported).
bool amf_registry::convert_capabilities() {
  for (int j = 0; j < amf_slot_count; ++j) {
    isall[j] = false;
    Logger::plugin_server().debug("capability(%d) %d", j, static_cast<int>(pro_cap[j]));
    Logger::plugin_server().debug("message_length(%d) %d", j, static_cast<int>(msg_len[j]));
    if (static_cast<double>(pro_cap[j]) < smallest_usable_capability) {
      Logger::plugin_server().debug("update = false capability = 0");
      return false;
    }
    // The capability is at least 1 here, so the quotient lies within 0 .. 1000000.
    pro_cap[j] = static_cast<int64_t>(capability_conversion / static_cast<double>(pro_cap[j]));
    Logger::plugin_server().debug("update = true capability = %d", static_cast<int>(pro_cap[j]));
  }
  return true;
}

// Step 11: the new weights from the converted capabilities p and the backlogs K; false (the
// weights keep their values) when a formula divides by zero, overflows or is not finite.
bool amf_registry::compute_weights(const int64_t K[], double T) {
  const int64_t* p = pro_cap;
  double sum = 0.0;
  for (int m = 0; m < amf_slot_count; ++m) {
    int64_t term = 0;
    if (!cross_difference(K[m], p[0], K[0], p[m], term)) {
      Logger::plugin_server().warn("weights kept: the backlog of slot %d overflows 64 bits", m);
      return false;
    }
    sum += static_cast<double>(term);
  }
  Logger::plugin_server().debug("sum = %f", sum);
  if (p[0] == 0 || T == 0.0) {
    Logger::plugin_server().warn("weights kept: the converted capability of slot 0 is 0 (division by zero)");
    return false;
  }

  double w[amf_slot_count];
  w[0] = (sum / 50.0) * T + static_cast<double>(p[0]) / T;
  Logger::plugin_server().debug("weight[0] = %f", w[0]);
  const int64_t E = p[0] * weight_split_total;  // p[0] <= 1000000: no overflow
  for (int i = 1; i < amf_slot_count; ++i) {
    int64_t D = 0;
    if (!cross_difference(p[i], K[0], K[i], p[0], D)) {
      Logger::plugin_server().warn("weights kept: the backlog of slot %d overflows 64 bits", i);
      return false;
    }
    w[i] = (static_cast<double>(p[i]) / static_cast<double>(p[0])) * w[0] +
           static_cast<double>(D) / static_cast<double>(E);
  }

  double W = 0.0;
  for (int l = 0; l < amf_slot_count; ++l) {
    W += w[l];
    Logger::plugin_server().debug("weight[%d] %f", l, w[l]);
  }

  int32_t new_weight[amf_slot_count];
  bool usable = std::isfinite(W) && W != 0.0;
  for (int m = 0; m < amf_slot_count; ++m) {
    const double ratio = w[m] / W;
    Logger::plugin_server().debug("weight[%d] %f", m, ratio);
    const double scaled = std::floor(50.0 * ratio);
    if (!(scaled >= INT32_MIN && scaled <= INT32_MAX)) {  // also false for NaN
      usable = false;
      continue;
    }
    new_weight[m] = static_cast<int32_t>(scaled);
  }
  if (!usable) {
    Logger::plugin_server().warn("weights kept: the raw weights total %f, which gives no usable share", W);
    return false;
  }
  for (int m = 0; m < amf_slot_count; ++m) weight[m] = new_weight[m];
  return true;
}

std::optional<slot_weight_values> amf_registry::computed_slot_weights() {
  mutex_lock lock(load_report_mutex);
  if (!weights_computed) return std::nullopt;
  slot_weight_values values;
  for (int k = 0; k < amf_slot_count; ++k) values[k] = weight[k];
  return values;
}

load_report_settings load_report_settings_of(const config::plugin_config& config) {
  load_report_settings settings;
  for (int k = 0; k < amf_slot_count; ++k) settings.slot_addresses[k] = config.omf_slot_address[k];
  settings.compute_weights = config.algorithm_omf;
  return settings;
}

int64_t truncate_capability(double capability) {
  if (std::isnan(capability)) return 0;
  if (capability >= two_to_the_63) return INT64_MAX;
  if (capability < -two_to_the_63) return INT64_MIN;
  return static_cast<int64_t>(capability);
}

load_report_outcome amf_registry::record_load_report(const load_report_settings& settings,
                                                     const std::string& ip_address, int64_t queue_len,
                                                     double capability, relay_counters& counts) {
  mutex_lock lock(load_report_mutex);
  if (!record_in_slots(settings, ip_address, queue_len, capability)) {
    Logger::plugin_server().debug("not receiving all information");
    return load_report_outcome::recorded_waiting;
  }

  Logger::plugin_server().debug("new round...");
  counts.load_report_rounds.add();
  for (int k = 0; k < amf_slot_count; ++k) {
    Logger::plugin_server().debug("capability(%d) %d", k, static_cast<int>(pro_cap[k]));
  }
  if (!convert_capabilities()) return load_report_outcome::round_abandoned;

  Logger::plugin_server().debug("Updating...");
  double T = 0.0;
  int64_t K[amf_slot_count] = {0, 0, 0, 0};
  for (int k = 0; k < amf_slot_count; ++k) {
    T += static_cast<double>(pro_cap[k]);
    // An overflowing difference is far below zero, and a negative backlog counts as 0.
    if (__builtin_sub_overflow(msg_len[k], pro_cap[k], &K[k]) || K[k] < 0) K[k] = 0;
    Logger::plugin_server().debug("K[%d] = %d", k, static_cast<int>(K[k]));
  }
  if (settings.compute_weights && compute_weights(K, T)) weights_computed = true;

  Logger::plugin_server().debug("Updated weight, weight[0]=%d, weight[1]=%d, weight[2]=%d, weight[3]=%d",
                                weight[0], weight[1], weight[2], weight[3]);
  return load_report_outcome::round_updated;
}

}  // namespace amf_application
