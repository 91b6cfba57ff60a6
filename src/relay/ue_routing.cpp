#include "relay/ue_routing.h"

#include <algorithm>

#include "process_frame/logger.h"
#include "utils/relay_metrics.h"

namespace amf_application {

ue_routing* uplink_routing = nullptr;

namespace {

bool holds(const std::vector<std::string>& list, const std::string& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// The requests whose answers the gNB must see once when they went to every AMF.
bool answers_are_filtered(const ngap::outline& outline) {
  return outline.kind == ngap::pdu_kind::initiating &&
         (outline.procedure_code == ngap::procedure_ng_setup ||
          outline.procedure_code == ngap::procedure_ran_configuration_update ||
          outline.procedure_code == ngap::procedure_ng_reset);
}

bool is_filtered_answer(const ngap::outline& outline) {
  switch (outline.procedure_code) {
    case ngap::procedure_ng_setup:
    case ngap::procedure_ran_configuration_update:
      return outline.kind != ngap::pdu_kind::initiating;
    case ngap::procedure_ng_reset:
      return outline.kind == ngap::pdu_kind::successful;
    default:
      return false;
  }
}

}  // namespace

ue_routing::ue_routing(const ue_routing_settings& settings, replay_sink replays)
    : settings(settings), replays(std::move(replays)), bindings(settings.bindings_limit), marks(settings.down_period) {}

uplink_plan ue_routing::plan(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size,
                             const std::vector<std::string>& list, int64_t rotation_counter,
                             const std::optional<slot_weights>& weights) {
  uplink_plan out;
  out.outline = ngap::read_outline(bytes, size);
  if (!out.outline) relay_metrics.uplink_no_ue_identity.add();
  if (list.empty()) return out;

  if (out.outline && out.outline->has_ue_identity()) {
    const ngap::outline& ue = *out.outline;
    if (!ue.is(ngap::pdu_kind::initiating, ngap::procedure_initial_ue_message)) {
      if (auto bound = bindings.find(assoc, ue.ran_ue_ngap_id, ue.amf_ue_ngap_id)) {
        out.route = route_kind::binding;
        out.targets.push_back(*bound);
        relay_metrics.uplink_routed.add({counters::uplink_route::binding});
        return out;
      }
    }
    // A new UE, or one the relay has no binding for: the choice, passing over AMFs that are
    // down unless every one is.
    auto picked = choice.pick(list, [this](const std::string& amf) { return is_down(amf); }, weights);
    if (!picked) picked = choice.pick(list, [](const std::string&) { return false; }, weights);
    out.route = route_kind::choice;
    out.targets.push_back(*picked);
    if (ue.ran_ue_ngap_id) bindings.bind_ran(assoc, *ue.ran_ue_ngap_id, *picked);
    relay_metrics.uplink_routed.add({counters::uplink_route::choice});
    return out;
  }

  out.route = route_kind::non_ue;
  relay_metrics.uplink_routed.add({counters::uplink_route::non_ue});
  const std::string& rotation_pick = list[static_cast<uint64_t>(rotation_counter) % list.size()];
  if (!settings.non_ue_to_all) {
    out.targets.push_back(rotation_pick);
    return out;
  }
  for (const std::string& amf : list) {
    if (!holds(out.targets, amf) && !is_down(amf)) out.targets.push_back(amf);
  }
  if (out.targets.empty()) out.targets.push_back(rotation_pick);  // every AMF is down
  if (out.outline && answers_are_filtered(*out.outline)) {
    out.answers_filtered = true;
    answers.expect_round(assoc, out.outline->procedure_code, static_cast<unsigned>(out.targets.size()));
  }
  if (out.outline && out.outline->is(ngap::pdu_kind::initiating, ngap::procedure_ng_setup)) {
    setups.keep(assoc, stream, bytes, size);
  }
  return out;
}

std::optional<std::string> ue_routing::sent(uint32_t assoc, const uplink_plan& plan, const std::string& amf,
                                            send_outcome outcome, long, const std::vector<std::string>& list,
                                            const std::optional<slot_weights>& weights) {
  const ngap::outline* outline = plan.outline ? &*plan.outline : nullptr;
  if (outline && outline->is(ngap::pdu_kind::successful, ngap::procedure_ue_context_release)) {
    bindings.release(assoc, outline->ran_ue_ngap_id, outline->amf_ue_ngap_id, amf);
  }

  if (outcome == send_outcome::answered) {
    if (marks.mark_up(amf)) {
      Logger::plugin_app().info("AMF %s answers again", amf.c_str());
      if (settings.non_ue_to_all) {
        const bool was_ng_setup = outline && outline->is(ngap::pdu_kind::initiating, ngap::procedure_ng_setup);
        replay_all_to(amf, was_ng_setup ? std::optional<uint32_t>(assoc) : std::nullopt);
      }
    }
    return std::nullopt;
  }

  if (plan.answers_filtered) answers.no_answer_coming(assoc, outline->procedure_code);
  if (plan.route == route_kind::binding) relay_metrics.bound_amf_failures.add();
  if (outcome != send_outcome::refused && outcome != send_outcome::timed_out) return std::nullopt;

  if (!marks.is_down(amf)) {
    Logger::plugin_app().warn("AMF %s is down (%s): new UEs avoid it for %ld s", amf.c_str(),
                              outcome == send_outcome::refused ? "no connection" : "no answer in time",
                              static_cast<long>(settings.down_period.count()));
  }
  marks.mark_down(amf);
  if (plan.route != route_kind::choice || outcome != send_outcome::refused) return std::nullopt;

  // Nothing reached the refusing AMF: the new UE goes to the next one that is not down.
  auto next = choice.pick(list, [this](const std::string& a) { return is_down(a); }, weights);
  if (!next) return std::nullopt;
  if (outline->ran_ue_ngap_id) bindings.bind_ran(assoc, *outline->ran_ue_ngap_id, *next);
  return next;
}

void ue_routing::replay_done(const replay_request& replay, bool answer_coming) {
  if (!answer_coming) answers.no_answer_coming(replay.request.assoc, replay.procedure);
}

void ue_routing::replay_all_to(const std::string& amf, std::optional<uint32_t> except_assoc) {
  for (stored_ng_setup& request : setups.all()) {
    if (except_assoc && request.assoc == *except_assoc) continue;
    Logger::plugin_app().info("Replaying the NGSetupRequest of association %u to AMF %s", request.assoc, amf.c_str());
    answers.expect_replay_answer(request.assoc, ngap::procedure_ng_setup);
    relay_metrics.ng_setup_replays.add();
    replays(replay_request{amf, std::move(request)});
  }
}

bool ue_routing::downlink(uint32_t assoc, const uint8_t* bytes, std::size_t size, const std::string& peer,
                          const std::vector<std::string>& list) {
  const auto outline = ngap::read_outline(bytes, size);
  if (!outline) return true;
  if (outline->amf_ue_ngap_id && holds(list, peer)) {
    bindings.bind_amf_ue(assoc, *outline->amf_ue_ngap_id, peer);
    if (outline->ran_ue_ngap_id) bindings.bind_ran(assoc, *outline->ran_ue_ngap_id, peer);
  }
  if (!settings.non_ue_to_all || !is_filtered_answer(*outline)) return true;
  if (answers.deliver(assoc, outline->procedure_code)) return true;
  relay_metrics.duplicate_answers_dropped.add();
  Logger::plugin_app().info("Dropping an answer of procedure %d from %s for association %u: the gNB has had one",
                            static_cast<int>(outline->procedure_code), peer.c_str(), assoc);
  return false;
}

void ue_routing::association_ended(uint32_t assoc) {
  bindings.end_association(assoc);
  answers.end_association(assoc);
  setups.forget(assoc);
}

void ue_routing::list_replaced(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  if (std::any_of(before.begin(), before.end(), [&](const std::string& a) { return !holds(after, a); })) {
    const std::size_t dropped = bindings.keep_only_amfs(after);
    if (dropped > 0) Logger::plugin_app().info("Dropped %zu UE bindings to AMFs no longer on the list", dropped);
    marks.keep_only(after);
  }
  if (!settings.non_ue_to_all) return;
  std::vector<std::string> added;
  for (const std::string& amf : after) {
    if (!holds(before, amf) && !holds(added, amf)) added.push_back(amf);
  }
  for (const std::string& amf : added) replay_all_to(amf, std::nullopt);
}

ue_bindings::figures ue_routing::binding_counts() { return bindings.counts(); }

}  // namespace amf_application
