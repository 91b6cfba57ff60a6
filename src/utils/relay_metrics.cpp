/*
 * Defines the process-wide relay counters and turns them into metric families for a scrape.
 * collect() passes each series with its name and help text to one of three helpers, which build a
 * single value, a sample per label set, or a histogram's buckets with sum and count. The result
 * holds copies, so formatting it later touches no counter. Writers are not stopped meanwhile, so
 * figures from different families may be a few events apart.
 */
#include "utils/relay_metrics.h"

#include <cstdio>

// Its labelled series allocate their tables on construction, so static initialisers in other
// source files must not count on it being ready.
relay_counters relay_metrics;

namespace counters {

// Bounds in seconds, from half a millisecond to ten seconds. They must stay ascending and number
// at most histogram::max_buckets, or the histogram constructor throws.
std::vector<double> uplink_duration_buckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

namespace {

family single(const char* name, const char* help, const char* type, double value) {
  return family{name, help, type, {sample{"", {}, value}}};
}

// Pairs label names with values by position. Samples come in table order, which depends on the
// hash of the values and not on their text, and a series without counts gives a family without
// samples.
family labelled(const char* name, const char* help, const labelled_counter& series) {
  family out{name, help, "counter", {}};
  for (const auto& [values, count] : series.values()) {
    sample s;
    for (std::size_t i = 0; i < values.size(); ++i) s.labels.emplace_back(series.label_names()[i], values[i]);
    s.value = static_cast<double>(count);
    out.samples.push_back(std::move(s));
  }
  return out;
}

// Gives the shortest usual form, so 0.0005 stays "0.0005" and 10 is "10" without trailing zeros.
// This text is the `le` label that identifies a bucket's series, so changing the format would
// start new series in Prometheus.
std::string bound_text(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

family timed(const char* name, const char* help, const histogram& series) {
  family out{name, help, "histogram", {}};
  histogram::snapshot snap = series.read();
  // `cumulative` has one element more than `upper_bounds`, and that last one becomes the "+Inf"
  // bucket. Bounds 1 and 2.5 with cumulative counts 2, 2, 5 give le="1" 2, le="2.5" 2 and
  // le="+Inf" 5, and then _count is 5 as well.
  for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
    std::string le = i < snap.upper_bounds.size() ? bound_text(snap.upper_bounds[i]) : "+Inf";
    out.samples.push_back(sample{"_bucket", {{"le", le}}, static_cast<double>(snap.cumulative[i])});
  }
  out.samples.push_back(sample{"_sum", {}, snap.sum_seconds});
  out.samples.push_back(sample{"_count", {}, static_cast<double>(snap.count)});
  return out;
}

}  // namespace
}  // namespace counters

// The order of this list is the order of the families returned. Levels that can fall are gauges;
// counts that only rise are counters, and their names end in _total. A new series needs an entry
// here, or no scrape will show it through this function.
std::vector<counters::family> relay_counters::collect() const {
  using namespace counters;
  // Generic because counters are unsigned and gauges signed; whole numbers stay exact in a double
  // up to 2^53.
  auto as_double = [](auto v) { return static_cast<double>(v); };
  return {
      single("plugin_sctp_associations", "SCTP associations that are up.", "gauge",
             as_double(sctp_associations.value())),
      single("plugin_uplink_received_total", "NGAP messages read from gNBs.", "counter",
             as_double(uplink_received.value())),
      labelled("plugin_uplink_sent_total", "Uplink messages sent to an AMF, by AMF and HTTP status (0: no answer).",
               uplink_sent),
      labelled("plugin_uplink_dropped_total", "Uplink messages not sent to any AMF, by reason.", uplink_dropped),
      timed("plugin_uplink_duration_seconds", "Time of the uplink exchange with the AMF.", uplink_duration),
      single("plugin_downlink_received_total", "Downlink messages received from AMFs.", "counter",
             as_double(downlink_received.value())),
      single("plugin_downlink_sent_total", "Downlink messages sent to a gNB.", "counter",
             as_double(downlink_sent.value())),
      labelled("plugin_downlink_failed_total", "Downlink messages not sent to a gNB, by reason.", downlink_failed),
      single("plugin_amf_list_size", "Addresses in the AMF list.", "gauge", as_double(amf_list_size.value())),
      single("plugin_load_report_rounds_total", "Load-report rounds in which all four slots had reported.",
             "counter", as_double(load_report_rounds.value())),
      single("plugin_ue_bindings", "UE bindings held (UE routing).", "gauge", as_double(ue_bindings.value())),
      single("plugin_ue_bindings_created_total", "UE bindings created.", "counter",
             as_double(ue_bindings_created.value())),
      single("plugin_ue_bindings_removed_total", "UE bindings removed: released, ended, with their AMF or over the limit.",
             "counter", as_double(ue_bindings_removed.value())),
      labelled("plugin_uplink_routed_total", "Uplink messages routed by UE binding, by choice for a new UE, or as non-UE.",
               uplink_routed),
      single("plugin_uplink_no_ue_identity_total", "Uplink messages whose NGAP outer layer could not be read.",
             "counter", as_double(uplink_no_ue_identity.value())),
      single("plugin_bound_amf_failures_total", "Messages of bound UEs that got no answer from their AMF.", "counter",
             as_double(bound_amf_failures.value())),
      single("plugin_duplicate_answers_dropped_total", "Answers to fanned-out requests dropped after the first.",
             "counter", as_double(duplicate_answers_dropped.value())),
      single("plugin_ng_setup_replays_total", "NGSetupRequests replayed to AMFs that joined or answered again.",
             "counter", as_double(ng_setup_replays.value())),
      labelled("plugin_new_ue_choices_total", "New UEs' AMF choices, by reason (tmsi, set, weight, capacity, rotation).",
               new_ue_choices),
      single("plugin_answers_to_initiator_total", "gNB answers routed to the AMF that started the procedure.",
             "counter", as_double(answers_to_initiator.value())),
      single("plugin_initiators_forgotten_total", "AMF-started procedures forgotten over the limit per association.",
             "counter", as_double(initiators_forgotten.value())),
      single("plugin_setup_failures_held_total", "Fanned-out setup failures held back while a success could come.",
             "counter", as_double(setup_failures_held.value())),
  };
}
