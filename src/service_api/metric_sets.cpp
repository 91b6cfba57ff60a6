/*
 * Reads the counters of the transport, relay and API sides, and of the cluster if there is one,
 * into one flat list of metric families. A plain number becomes a family with one value, a
 * labelled counter a family split by its labels, and the uplink time a duration family. No lock is
 * taken here across the reads, so totals that belong together may differ by the messages that
 * arrived in between. Nothing is reset: calling again gives the current totals.
 */
#include "service_api/metric_sets.h"

std::vector<counters::family> collect(const metric_sets& sets) {
  using namespace counters;
  // References, so the values are read from the live counters further down and not from copies
  // made here.
  const n2_counters& n2 = sets.n2;
  const relay_counters& relay = sets.relay;
  const api_counters& api = sets.api;
  // Takes any numeric type, as the families hold doubles; whole numbers are exact up to 2 to the
  // power 53.
  auto as_double = [](auto v) { return static_cast<double>(v); };
  // The metric names and label values are what dashboards and alerts select by, so renaming one
  // breaks them without any error here. A "gauge" can fall again, a "counter" only grows while the
  // process runs. Where a family is given two sources in braces, different sides count into it: a
  // dropped uplink may be recorded by the transport or by the relay, and both appear under the
  // same name.
  std::vector<counters::family> families = {
      single("plugin_sctp_associations", "SCTP associations that are up.", "gauge",
             as_double(n2.sctp_associations.value())),
      single("plugin_uplink_received_total", "NGAP messages read from gNBs.", "counter",
             as_double(n2.uplink_received.value())),
      labelled("plugin_uplink_sent_total", "Uplink messages sent to an AMF, by AMF and HTTP status (0: no answer).",
               relay.uplink_sent),
      labelled("plugin_uplink_dropped_total", "Uplink messages not sent to any AMF, by reason.",
               {&n2.uplink_dropped, &relay.uplink_dropped}),
      timed("plugin_uplink_duration_seconds", "Time of the uplink exchange with the AMF.", relay.uplink_duration),
      single("plugin_downlink_received_total", "Downlink messages received from AMFs.", "counter",
             as_double(api.downlink_received.value())),
      single("plugin_downlink_sent_total", "Downlink messages sent to a gNB.", "counter",
             as_double(n2.downlink_sent.value())),
      labelled("plugin_downlink_failed_total", "Downlink messages not sent to a gNB, by reason.",
               {&api.downlink_failed, &n2.downlink_failed}),
      labelled("plugin_refused_total", "Connections and requests refused, by side (api, n2) and reason.",
               {&api.refused, &n2.refused}),
      labelled("plugin_sctp_path_changes_total", "Peer address (path) changes of gNB associations, by event.",
               n2.sctp_path_changes),
      single("plugin_amf_list_size", "Addresses in the AMF list.", "gauge", as_double(relay.amf_list_size.value())),
      single("plugin_load_report_rounds_total", "Load-report rounds in which all four slots had reported.",
             "counter", as_double(relay.load_report_rounds.value())),
      single("plugin_ue_bindings", "UE bindings held (UE routing).", "gauge", as_double(relay.ue_bindings.value())),
      single("plugin_ue_bindings_created_total", "UE bindings created.", "counter",
             as_double(relay.ue_bindings_created.value())),
      single("plugin_ue_bindings_removed_total", "UE bindings removed: released, ended, with their AMF or over the limit.",
             "counter", as_double(relay.ue_bindings_removed.value())),
      labelled("plugin_uplink_routed_total", "Uplink messages routed by UE binding, by choice for a new UE, or as non-UE.",
               relay.uplink_routed),
      single("plugin_uplink_no_ue_identity_total", "Uplink messages whose NGAP outer layer could not be read.",
             "counter", as_double(relay.uplink_no_ue_identity.value())),
      single("plugin_bound_amf_failures_total", "Messages of bound UEs that got no answer from their AMF.", "counter",
             as_double(relay.bound_amf_failures.value())),
      single("plugin_duplicate_answers_dropped_total", "Answers to fanned-out requests dropped after the first.",
             "counter", as_double(relay.duplicate_answers_dropped.value())),
      single("plugin_ng_setup_replays_total", "NGSetupRequests replayed to AMFs that joined or answered again.",
             "counter", as_double(relay.ng_setup_replays.value())),
      labelled("plugin_new_ue_choices_total", "New UEs' AMF choices, by reason (tmsi, set, weight, capacity, rotation).",
               relay.new_ue_choices),
      single("plugin_answers_to_initiator_total", "gNB answers routed to the AMF that started the procedure.",
             "counter", as_double(relay.answers_to_initiator.value())),
      single("plugin_initiators_forgotten_total", "AMF-started procedures forgotten over the limit per association.",
             "counter", as_double(relay.initiators_forgotten.value())),
      single("plugin_setup_failures_held_total", "Fanned-out setup failures held back while a success could come.",
             "counter", as_double(relay.setup_failures_held.value())),
  };
  // Without a cluster the pointer is null and the cluster families are left out altogether, not
  // reported as zero.
  if (sets.cluster != nullptr) {
    const cluster_counters& cluster = *sets.cluster;
    // Counts every downlink the peer answered, whatever the status, so an error answer from the
    // peer is included.
    families.push_back(labelled("plugin_cluster_downlinks_forwarded_total",
                                "Downlinks forwarded to the peer instance holding their association, by peer.",
                                cluster.downlinks_forwarded));
    // The peer label can be a number that is no member of the cluster, taken from the association
    // id of the downlink.
    families.push_back(labelled("plugin_cluster_downlink_forward_failures_total",
                                "Downlinks whose peer did not answer or whose instance is unknown, by peer.",
                                cluster.downlink_forward_failed));
    // One change is counted once per peer: sent to three peers that all accept it, it adds one
    // under each of the three labels.
    families.push_back(labelled("plugin_cluster_control_forwarded_total",
                                "Control changes forwarded to a peer instance, by peer.", cluster.control_forwarded));
    // These changes were taken from the queue and tried; an attempt may also be the only one when
    // the instance is ending.
    families.push_back(labelled("plugin_cluster_control_forward_failures_total",
                                "Control changes a peer did not take after every attempt, by peer.",
                                cluster.control_forward_failed));
    // These never entered the queue, so a change is not counted both here and among the failures
    // for the same peer.
    families.push_back(labelled("plugin_cluster_control_dropped_total",
                                "Control changes dropped because the peer's queue was full, by peer.",
                                cluster.control_dropped));
    // Put together by hand because `labelled` is given no type, and this family is a gauge with
    // one level per instance.
    counters::family reachable{"plugin_cluster_peer_reachable",
                               "1 when the peer instance answered its last request, else 0, by peer.", "gauge", {}};
    // With no peers the family is still listed, only without samples.
    for (const auto& [instance, level] : cluster.peer_reachable) {
      reachable.samples.push_back({"", {{"peer", std::to_string(instance)}}, as_double(level.value())});
    }
    families.push_back(std::move(reachable));
  }
  return families;
}
