#include "relay/ue_routing.h"

#include <algorithm>

#include "process_frame/logger.h"
#include "utils/relay_metrics.h"

namespace amf_application {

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

bool is_ng_setup_request(const std::optional<ngap::outline>& outline) {
  return outline && outline->is(ngap::pdu_kind::initiating, ngap::procedure_ng_setup);
}

bool is_ng_setup_answer(const ngap::outline& outline) {
  return outline.procedure_code == ngap::procedure_ng_setup && outline.kind != ngap::pdu_kind::initiating;
}

bool room_at(const plan_inputs& in, const std::string& amf) { return !in.has_room || in.has_room(amf); }

}  // namespace

ue_routing::ue_routing(const ue_routing_settings& settings, replay_sink replays, amf_ejection* ejection)
    : settings(settings),
      replays(std::move(replays)),
      ejection(ejection),
      bindings(settings.bindings_limit),
      setup_answers(settings.ng_setup_wait) {}

bool ue_routing::is_ejected(const std::string& amf, std::chrono::steady_clock::time_point now) {
  return ejection != nullptr && ejection->is_ejected(amf, now);
}

bool ue_routing::ng_setup_allows(uint32_t assoc, const std::string& amf, uplink_plan& plan,
                                 std::chrono::steady_clock::time_point now) {
  const std::optional<stored_ng_setup> request = setups.find(assoc);
  if (!request) return true;  // the relay has seen no NG Setup of this gNB: nothing to replay
  switch (setup_answers.check(assoc, amf, now)) {
    case ng_setup_tracker::readiness::ready:
    case ng_setup_tracker::readiness::gave_up:
      return true;
    case ng_setup_tracker::readiness::replay:
      replay_to(amf, *request);
      [[fallthrough]];
    case ng_setup_tracker::readiness::wait:
      break;
  }
  plan.verdict = choice_verdict::wait;
  plan.waits_for = amf;
  return false;
}

uplink_plan ue_routing::plan(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size,
                             const plan_inputs& in) {
  uplink_plan out;
  out.outline = ngap::read_outline(bytes, size);
  if (in.list.empty()) return out;

  if (out.outline && out.outline->has_ue_identity()) {
    const ngap::outline& ue = *out.outline;
    if (!ue.is(ngap::pdu_kind::initiating, ngap::procedure_initial_ue_message)) {
      if (auto bound = bindings.find(assoc, ue.ran_ue_ngap_id, ue.amf_ue_ngap_id)) {
        out.route = route_kind::binding;
        if (holds(in.excluded, *bound)) return out;  // only its AMF holds the UE, and it refused
        if (!room_at(in, *bound)) {
          out.verdict = choice_verdict::wait;
          out.waits_for = *bound;
          return out;
        }
        if (!ng_setup_allows(assoc, *bound, out, in.now)) return out;
        out.verdict = choice_verdict::go;
        out.targets.push_back(*bound);
        relay_metrics.uplink_routed.add({counters::uplink_route::binding});
        return out;
      }
    }
    plan_new_ue(assoc, ue, in, out);
    return out;
  }
  plan_non_ue(assoc, stream, bytes, size, in, out);
  return out;
}

// A new UE, or one the relay has no binding for: the choice, among the AMFs with room that are
// not ejected and have answered the association's NG Setup; when every AMF is ejected, among
// the ejected ones.
void ue_routing::plan_new_ue(uint32_t assoc, const ngap::outline& ue, const plan_inputs& in, uplink_plan& out) {
  out.route = route_kind::choice;
  std::string setup_pending;  // an AMF whose NG Setup answer may still come
  const std::optional<stored_ng_setup> request = setups.find(assoc);
  const auto setup_blocks = [&](const std::string& amf) {
    if (!request) return false;
    switch (setup_answers.check(assoc, amf, in.now)) {
      case ng_setup_tracker::readiness::ready:
        return false;
      case ng_setup_tracker::readiness::replay:
        replay_to(amf, *request);
        [[fallthrough]];
      case ng_setup_tracker::readiness::wait:
        if (setup_pending.empty()) setup_pending = amf;
        return true;
      case ng_setup_tracker::readiness::gave_up:
        return true;
    }
    return true;
  };
  bool any_up = false;  // an AMF that could take it once it has room
  auto picked = choice.pick(
      in.list,
      [&](const std::string& amf) {
        if (holds(in.excluded, amf) || is_ejected(amf, in.now)) return true;
        any_up = true;
        return !room_at(in, amf) || setup_blocks(amf);
      },
      in.weights);
  if (!picked && !setup_pending.empty()) {
    out.verdict = choice_verdict::wait;
    out.waits_for = setup_pending;
    return;
  }
  if (!picked && any_up) {
    // Up but full: wait for room, unless the AMFs that have room all failed their NG Setup.
    picked = choice.pick(
        in.list,
        [&](const std::string& amf) { return holds(in.excluded, amf) || is_ejected(amf, in.now) || !room_at(in, amf); },
        in.weights);
    if (!picked) {
      out.verdict = choice_verdict::wait;
      return;
    }
  }
  if (!picked) {
    // Every AMF is ejected or refused the message: the ejected ones take it.
    bool any_left = false;
    picked = choice.pick(
        in.list,
        [&](const std::string& amf) {
          if (holds(in.excluded, amf)) return true;
          any_left = true;
          return !room_at(in, amf);
        },
        in.weights);
    if (!picked) {
      out.verdict = any_left ? choice_verdict::wait : choice_verdict::none;
      return;
    }
  }
  out.verdict = choice_verdict::go;
  out.targets.push_back(*picked);
  if (ue.ran_ue_ngap_id) bindings.bind_ran(assoc, *ue.ran_ue_ngap_id, *picked);
  relay_metrics.uplink_routed.add({counters::uplink_route::choice});
}

void ue_routing::plan_non_ue(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size,
                             const plan_inputs& in, uplink_plan& out) {
  out.route = route_kind::non_ue;
  if (!settings.non_ue_to_all) {
    std::string amf;
    out.verdict = in.rotation ? in.rotation(in.list, amf) : choice_verdict::none;
    if (out.verdict != choice_verdict::go) return;
    out.targets.push_back(amf);
  } else {
    // Every AMF that is not ejected (every one, when all are), each copy sent beside the
    // engine, so that none waits behind another AMF's time-out.
    for (bool with_ejected : {false, true}) {
      for (const std::string& amf : in.list) {
        if (!holds(out.targets, amf) && !holds(in.excluded, amf) && (with_ejected || !is_ejected(amf, in.now))) {
          out.targets.push_back(amf);
        }
      }
      if (!out.targets.empty()) break;
    }
    if (out.targets.empty()) return;  // none
    out.verdict = choice_verdict::handed_off;
  }

  if (!out.outline) relay_metrics.uplink_no_ue_identity.add();
  relay_metrics.uplink_routed.add({counters::uplink_route::non_ue});
  if (is_ng_setup_request(out.outline)) {
    setups.keep(assoc, stream, bytes, size);
    for (const std::string& amf : out.targets) setup_answers.request_sent(assoc, amf, in.now);
  }
  if (!settings.non_ue_to_all) return;
  // The answers of a round go to the gNB once (those of replays never: it has had its own).
  if (out.outline && answers_are_filtered(*out.outline)) {
    out.answers_filtered = true;
    answers.expect_round(assoc, out.outline->procedure_code, static_cast<unsigned>(out.targets.size()));
  }
  for (std::size_t i = 0; i < out.targets.size(); ++i) {
    replay_request copy;
    copy.amf = out.targets[i];
    copy.request = stored_ng_setup{assoc, stream, std::vector<uint8_t>(bytes, bytes + size)};
    copy.procedure = out.outline ? out.outline->procedure_code : 0;
    copy.is_copy = true;
    replays(copy);
  }
}

void ue_routing::sent(uint32_t assoc, const uplink_plan& plan, const std::string& amf, exchange_outcome outcome) {
  const ngap::outline* outline = plan.outline ? &*plan.outline : nullptr;
  if (outline && outline->is(ngap::pdu_kind::successful, ngap::procedure_ue_context_release)) {
    bindings.release(assoc, outline->ran_ue_ngap_id, outline->amf_ue_ngap_id, amf);
  }
  if (outcome == exchange_outcome::answered) return;
  if (plan.answers_filtered) answers.no_answer_coming(assoc, outline->procedure_code);
  if (plan.route == route_kind::binding) relay_metrics.bound_amf_failures.add();
  if (nothing_sent(outcome) && is_ng_setup_request(plan.outline)) setup_answers.failed(assoc, amf);
}

void ue_routing::replay_done(const replay_request& replay, bool answer_coming) {
  if (answer_coming) return;
  answers.no_answer_coming(replay.request.assoc, replay.procedure);
  if (replay.procedure == ngap::procedure_ng_setup) setup_answers.failed(replay.request.assoc, replay.amf);
  if (on_ng_setup_answer) on_ng_setup_answer();
}

void ue_routing::amf_back(const std::string& amf) {
  Logger::plugin_app().info("AMF %s answers again", amf.c_str());
  if (settings.non_ue_to_all) {
    replay_all_to(amf, std::nullopt);
  } else {
    setup_answers.forget_amf(amf);
  }
}

void ue_routing::replay_to(const std::string& amf, stored_ng_setup request) {
  Logger::plugin_app().info("Replaying the NGSetupRequest of association %u to AMF %s", request.assoc, amf.c_str());
  answers.expect_replay_answer(request.assoc, ngap::procedure_ng_setup);
  setup_answers.request_sent(request.assoc, amf);
  relay_metrics.ng_setup_replays.add();
  replays(replay_request{amf, std::move(request)});
}

void ue_routing::replay_all_to(const std::string& amf, std::optional<uint32_t> except_assoc) {
  for (stored_ng_setup& request : setups.all()) {
    if (except_assoc && request.assoc == *except_assoc) continue;
    replay_to(amf, std::move(request));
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
  if (is_ng_setup_answer(*outline) && holds(list, peer)) {
    setup_answers.answered(assoc, peer);
    if (on_ng_setup_answer) on_ng_setup_answer();
  }
  if (!is_filtered_answer(*outline)) return true;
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
  setup_answers.forget_association(assoc);
}

void ue_routing::list_replaced(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  if (std::any_of(before.begin(), before.end(), [&](const std::string& a) { return !holds(after, a); })) {
    const std::size_t dropped = bindings.keep_only_amfs(after);
    if (dropped > 0) Logger::plugin_app().info("Dropped %zu UE bindings to AMFs no longer on the list", dropped);
    for (const std::string& amf : before) {
      if (!holds(after, amf)) setup_answers.forget_amf(amf);
    }
    if (ejection != nullptr) ejection->keep_only(after);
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
