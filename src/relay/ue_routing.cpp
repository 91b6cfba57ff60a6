/*
 * Decides which AMF gets each uplink message and what the gNB sees of the answers. plan reads the
 * message and tries the UE's binding, then a choice for a UE without one, then the AMF that
 * started the procedure, then the route for messages of no UE. sent and replay_done feed failures
 * back, and downlink learns bindings, pool data and NG Setup answers before it filters duplicates.
 * A plan that waits is no final answer: bindings and debts to an initiator change only when a
 * target is settled. association_ended and list_replaced clear what the parts remember.
 */
#include "relay/ue_routing.h"

#include <algorithm>

#include "process_frame/logger.h"
#include "relay/amf_address_match.h"
#include "relay/ngap_pool_reader.h"
#include "relay/pool_weighting.h"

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
    // A setup or configuration update can succeed or fail, and either is an answer to filter; of a
    // reset only the successful outcome is.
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

// Without a has_room function every AMF counts as having room.
bool room_at(const plan_inputs& in, const std::string& amf) { return !in.has_room || in.has_room(amf); }

// The downlinks the AMF table and the initiator memory learn from.
bool teaches_the_pool(const ngap::outline& outline) {
  // Of the successful outcomes only the NG Setup answer is read; the procedures below are those an
  // AMF starts itself.
  if (outline.kind == ngap::pdu_kind::successful) return outline.procedure_code == ngap::procedure_ng_setup;
  if (outline.kind != ngap::pdu_kind::initiating) return false;
  switch (outline.procedure_code) {
    case ngap::procedure_amf_configuration_update:
    case ngap::procedure_amf_status_indication:
    case ngap::procedure_overload_start:
    case ngap::procedure_overload_stop:
    case ngap::procedure_ng_reset:
    case ngap::procedure_pws_cancel:
    case ngap::procedure_write_replace_warning:
      return true;
    default:
      return false;
  }
}

}  // namespace

ue_routing::ue_routing(const ue_routing_settings& settings, relay_counters& counts, replay_sink replays,
                       amf_ejection* ejection)
    : settings(settings),
      replays(std::move(replays)),
      ejection(ejection),
      counts(counts),
      bindings(settings.bindings_limit, counts),
      setup_answers(settings.ng_setup_wait),
      initiators(counts) {}

bool ue_routing::is_ejected(const std::string& amf, std::chrono::steady_clock::time_point now) {
  // Without an ejection object no AMF is ever ejected.
  return ejection != nullptr && ejection->is_ejected(amf, now);
}

// Tells whether a bound UE's message may go to its AMF now. When it may not, the plan is already
// filled in as waiting for that AMF, so the caller just returns it.
bool ue_routing::ng_setup_allows(uint32_t assoc, const std::string& amf, uplink_plan& plan,
                                 std::chrono::steady_clock::time_point now) {
  const std::optional<stored_ng_setup> request = setups.find(assoc);
  if (!request) return true;  // the relay has seen no NG Setup of this gNB: nothing to replay
  switch (setup_answers.check(assoc, amf, now)) {
    case ng_setup_tracker::readiness::ready:
    // An AMF that never answered the NG Setup still gets its own UE's messages, since no other
    // holds the UE. plan_new_ue treats the same state as a reason to choose another.
    case ng_setup_tracker::readiness::gave_up:
      return true;
    case ng_setup_tracker::readiness::replay:
      // The request has only just gone out, so the message waits for its answer like those that
      // come after it.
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
    // An InitialUEMessage starts a new UE, so a binding left under the same RAN id must not steer
    // it; the choice overwrites that binding.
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
        counts.uplink_routed.add({counters::uplink_route::binding});
        return out;
      }
    }
    plan_new_ue(assoc, ue, bytes, size, in, out);
    return out;
  }
  // Tried before the general route, which would take the answer to an AMF picked by rotation, or
  // to all of them, instead of the one that asked.
  if (plan_answer_to_initiator(assoc, in, out)) return out;
  plan_non_ue(assoc, stream, bytes, size, in, out);
  return out;
}

// A new UE, or one the relay has no binding for. With a 5G-S-TMSI: the AMF that serves its
// set and pointer, else that GUAMI's backup; with a 5G-S-TMSI or an AMF Set ID: an AMF of the
// set; otherwise the choice, weighted by what the AMFs said of themselves. Each among the AMFs
// with room that are not ejected and have answered the association's NG Setup; when every AMF
// is ejected, among the ejected ones.
void ue_routing::plan_new_ue(uint32_t assoc, const ngap::outline& ue, const uint8_t* bytes, std::size_t size,
                             const plan_inputs& in, uplink_plan& out) {
  out.route = route_kind::choice;
  std::string setup_pending;  // an AMF whose NG Setup answer may still come
  const std::optional<stored_ng_setup> request = setups.find(assoc);
  // Tells whether the NG Setup keeps an AMF from taking the UE. It also acts: it may send a
  // replay, and it notes the first AMF whose answer is still to come. One that gave up blocks
  // without being noted, so nothing waits for it.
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
  // Settles the choice. The RAN binding is made here, before the message is sent, so that the UE's
  // next message already follows it.
  const auto go = [&](const std::string& amf, choice_reason reason) {
    out.verdict = choice_verdict::go;
    out.targets.push_back(amf);
    if (ue.ran_ue_ngap_id) bindings.bind_ran(assoc, *ue.ran_ue_ngap_id, amf);
    counts.uplink_routed.add({counters::uplink_route::choice});
    counts.new_ue_choices.add({choice_reason_name(reason)});
  };
  ue_candidates candidates;
  if (ue.is(ngap::pdu_kind::initiating, ngap::procedure_initial_ue_message)) {
    // Other messages of an unbound UE leave the candidates empty and go straight to the weighted
    // choice.
    if (const auto pool = ngap::read_pool_message(bytes, size); pool && (pool->tmsi || pool->amf_set_id)) {
      candidates = table.candidates(in.list, pool->tmsi, pool->amf_set_id);
    }
  }
  const choice_reason targeted = candidates.reason == ue_candidates::by::tmsi ? choice_reason::tmsi : choice_reason::set;
  // Its own AMF, or that one's backup, waits for room rather than give the UE to another.
  for (const std::string& amf : candidates.in_order) {
    if (holds(in.excluded, amf) || is_ejected(amf, in.now)) continue;
    const bool full = !room_at(in, amf);
    // Asked only when there is room, so a full AMF is not sent a replay for a UE it could not take
    // yet.
    const bool blocked = !full && setup_blocks(amf);
    // A blocked AMF that is also the pending one may still answer; blocked but not noted as
    // pending means it gave up, and the next candidate is tried.
    if (full || (blocked && setup_pending == amf)) {
      out.verdict = choice_verdict::wait;
      out.waits_for = amf;
      return;
    }
    if (blocked) continue;  // it gave up on the association's NG Setup
    go(amf, choice_reason::tmsi);
    return;
  }
  const weighting weights = weigh(in.list, in.weights, table.shares(in.list));
  // AMFs that take no share (drained, refusing by overload) take none either while the others
  // are full: only when every AMF of the list has no share does the rotation pass over them all.
  std::vector<std::string> without_share;
  // Weights of 3, 0 and 1 put the second AMF on the list to avoid. With 0, 0 and 0 the list stays
  // empty, and no AMF is passed over for its share.
  if (weights.weights && std::any_of(weights.weights->begin(), weights.weights->end(), [](int64_t w) { return w > 0; })) {
    for (std::size_t i = 0; i < in.list.size(); ++i) {
      if ((*weights.weights)[i] <= 0) without_share.push_back(in.list[i]);
    }
  }
  // Runs one round of the choice, weighted when there are weights. An AMF without a share is
  // turned away before avoid is called, so it gets no replay and does not set flags such as
  // any_up.
  const auto pick = [&](const std::function<bool(const std::string&)>& avoid, bool by_share = true) {
    if (!weights.weights) return choice.pick(in.list, avoid, in.weights);
    return choice.pick_weighted(
        in.list, [&](const std::string& amf) { return (by_share && holds(without_share, amf)) || avoid(amf); },
        *weights.weights);
  };

  if (!candidates.set_members.empty()) {
    bool member_full = false;  // an AMF of the set that could take it once it has room
    // The test has side effects on purpose: when nothing is picked, member_full and setup_pending
    // tell whether waiting for the set makes sense.
    const auto picked = pick([&](const std::string& amf) {
      if (!holds(candidates.set_members, amf) || holds(in.excluded, amf) || is_ejected(amf, in.now)) return true;
      // The assignment yields true, so this both notes the full member and avoids it.
      if (!room_at(in, amf)) return member_full = true;
      return setup_blocks(amf);
    });
    if (picked) {
      go(*picked, targeted);
      return;
    }
    // With neither, the members are excluded, ejected, without a share or gave up on the NG Setup,
    // and the UE goes on to the whole list.
    if (!setup_pending.empty() || member_full) {
      // The UE's set keeps it: it waits for room or an NG Setup answer there.
      out.verdict = choice_verdict::wait;
      // Empty when the members are only full: the message then waits for no AMF in particular.
      out.waits_for = setup_pending;
      return;
    }
  }

  bool any_up = false;  // an AMF that could take it once it has room
  auto picked = pick([&](const std::string& amf) {
    if (holds(in.excluded, amf) || is_ejected(amf, in.now)) return true;
    // Set ahead of the tests for room and NG Setup, so it also holds for AMFs that fail those.
    any_up = true;
    return !room_at(in, amf) || setup_blocks(amf);
  });
  // An answer that may still come is waited for before settling for an AMF that gave up on the NG
  // Setup.
  if (!picked && !setup_pending.empty()) {
    out.verdict = choice_verdict::wait;
    out.waits_for = setup_pending;
    return;
  }
  if (!picked && any_up) {
    // Up but full: wait for room, unless the AMFs that have room all failed their NG Setup.
    picked = pick(
        [&](const std::string& amf) { return holds(in.excluded, amf) || is_ejected(amf, in.now) || !room_at(in, amf); });
    if (!picked) {
      out.verdict = choice_verdict::wait;
      return;
    }
  }
  if (!picked) {
    // Every AMF is ejected or refused the message: the ejected ones take it.
    bool any_left = false;
    // Even one without a share: the UE is not dropped while an AMF can take it.
    picked = pick(
        [&](const std::string& amf) {
          if (holds(in.excluded, amf)) return true;
          // Tells a message that only lacks room, which waits, from one that every AMF has
          // refused, which ends with no target.
          any_left = true;
          return !room_at(in, amf);
        },
        false);
    if (!picked) {
      out.verdict = any_left ? choice_verdict::wait : choice_verdict::none;
      return;
    }
  }
  go(*picked, weights.reason);
}

// Sends the gNB's answer back to the AMF that started the procedure. False means that no such AMF
// can be used and the message is planned like any other of no UE; true means the plan is complete,
// even if it waits.
bool ue_routing::plan_answer_to_initiator(uint32_t assoc, const plan_inputs& in, uplink_plan& out) {
  if (!out.outline || out.outline->kind == ngap::pdu_kind::initiating ||
      !gnb_answers_procedure(out.outline->procedure_code)) {
    return false;
  }
  const uint8_t procedure = out.outline->procedure_code;
  const std::optional<std::string> amf = initiators.owed(assoc, procedure);
  // An AMF that left the list or already refused this message cannot take the answer, so the
  // general route does.
  if (!amf || !holds(in.list, *amf) || holds(in.excluded, *amf)) return false;
  out.route = route_kind::initiator;
  if (!room_at(in, *amf)) {
    out.verdict = choice_verdict::wait;
    out.waits_for = *amf;
    return true;
  }
  // The debt is cleared only once the answer has a target. A message that waited for room is
  // planned again and must still find its AMF.
  initiators.answered(assoc, procedure);
  out.verdict = choice_verdict::go;
  out.targets.push_back(*amf);
  counts.uplink_routed.add({counters::uplink_route::non_ue});
  counts.answers_to_initiator.add();
  Logger::plugin_app().info("The answer of association %u to procedure %d goes to AMF %s, which started it", assoc,
                            static_cast<int>(procedure), amf->c_str());
  return true;
}

void ue_routing::plan_non_ue(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size,
                             const plan_inputs& in, uplink_plan& out) {
  out.route = route_kind::non_ue;
  if (!settings.non_ue_to_all) {
    std::string amf;
    // The rotation chooses the AMF and writes its address; any verdict but go returns before the
    // message is counted or kept.
    out.verdict = in.rotation ? in.rotation(in.list, amf) : choice_verdict::none;
    if (out.verdict != choice_verdict::go) return;
    out.targets.push_back(amf);
  } else {
    // Every AMF that is not ejected (every one, when all are), each copy sent beside the
    // engine, so that none waits behind another AMF's time-out.
    for (bool with_ejected : {false, true}) {
      for (const std::string& amf : in.list) {
        // An address listed twice gets one copy, and the round below then expects one answer from
        // it.
        if (!holds(out.targets, amf) && !holds(in.excluded, amf) && (with_ejected || !is_ejected(amf, in.now))) {
          out.targets.push_back(amf);
        }
      }
      if (!out.targets.empty()) break;
    }
    if (out.targets.empty()) return;  // none
    out.verdict = choice_verdict::handed_off;
  }

  if (!out.outline) counts.uplink_no_ue_identity.add();
  counts.uplink_routed.add({counters::uplink_route::non_ue});
  if (is_ng_setup_request(out.outline)) {
    // Kept only now that there is a target, as the request that later replays repeat.
    setups.keep(assoc, stream, bytes, size);
    for (const std::string& amf : out.targets) setup_answers.request_sent(assoc, amf, in.now);
  }
  // With a single target the engine sends the message itself, so there are no copies to hand over
  // and no round of answers to filter.
  if (!settings.non_ue_to_all) return;
  // The answers of a round go to the gNB once (those of replays never: it has had its own).
  if (out.outline && answers_are_filtered(*out.outline)) {
    out.answers_filtered = true;
    // The round is opened before the first copy is handed over, because a copy can fail at once
    // and replay_done then takes it off the round. Three targets make a round of three expected
    // answers.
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

// Takes in the result of an exchange the engine made itself; copies and replays report through
// replay_done.
void ue_routing::sent(uint32_t assoc, const uplink_plan& plan, const std::string& amf, exchange_outcome outcome) {
  const ngap::outline* outline = plan.outline ? &*plan.outline : nullptr;
  if (outline && outline->is(ngap::pdu_kind::successful, ngap::procedure_ue_context_release)) {
    // Done whatever the outcome: with this message the gNB has released the UE, so its ids may be
    // given to another.
    bindings.release(assoc, outline->ran_ue_ngap_id, outline->amf_ue_ngap_id, amf);
  }
  if (outcome == exchange_outcome::answered) return;
  if (plan.answers_filtered) {
    // The outline is not null here, since answers_filtered is set only for a message that has one.
    answers.no_answer_coming(assoc, outline->procedure_code);
    if (on_answer_held) on_answer_held();  // a held failure may be due now
  }
  if (plan.route == route_kind::binding) counts.bound_amf_failures.add();
  // Only when nothing was sent: an AMF that may have received the request can still answer it.
  if (nothing_sent(outcome) && is_ng_setup_request(plan.outline)) setup_answers.failed(assoc, amf);
}

void ue_routing::replay_done(const replay_request& replay, bool answer_coming) {
  // The answer itself comes in through downlink, which does the bookkeeping for it.
  if (answer_coming) return;
  answers.no_answer_coming(replay.request.assoc, replay.procedure);
  if (on_answer_held) on_answer_held();
  if (replay.procedure == ngap::procedure_ng_setup) setup_answers.failed(replay.request.assoc, replay.amf);
  // Told on a failure too, since messages waiting for this AMF's answer may now be planned
  // differently.
  if (on_ng_setup_answer) on_ng_setup_answer();
}

void ue_routing::amf_back(const std::string& amf) {
  Logger::plugin_app().info("AMF %s answers again", amf.c_str());
  if (settings.non_ue_to_all) {
    // When messages go to every AMF, the returning one gets the stored NG Setups at once.
    // Otherwise its setup state is forgotten, and a replay comes only when a later UE message
    // checks its readiness.
    replay_all_to(amf, std::nullopt);
  } else {
    setup_answers.forget_amf(amf);
  }
}

void ue_routing::replay_to(const std::string& amf, stored_ng_setup request) {
  Logger::plugin_app().info("Replaying the NGSetupRequest of association %u to AMF %s", request.assoc, amf.c_str());
  // Noted before the replay leaves, so that its answer cannot arrive unexpected and reach a gNB
  // that has had one.
  answers.expect_replay_answer(request.assoc, ngap::procedure_ng_setup);
  setup_answers.request_sent(request.assoc, amf);
  counts.ng_setup_replays.add();
  replays(replay_request{amf, std::move(request)});
}

void ue_routing::replay_all_to(const std::string& amf, std::optional<uint32_t> except_assoc) {
  for (stored_ng_setup& request : setups.all()) {
    if (except_assoc && request.assoc == *except_assoc) continue;
    replay_to(amf, std::move(request));
  }
}

bool ue_routing::downlink(uint32_t assoc, const uint8_t* bytes, std::size_t size, const std::string& source,
                          const std::vector<std::string>& list, uint16_t stream) {
  const auto outline = ngap::read_outline(bytes, size);
  // A message that cannot be read is passed on unchanged; true means that the gNB gets it now.
  if (!outline) return true;
  // The source as the list names it: bindings are keyed by the list's text, which the uplink uses.
  const std::string peer = list_entry_for(list, source).value_or(source);
  // Only an AMF on the list is bound, as the uplink could not choose another. The AMF's own id is
  // bound along with the RAN id, so either finds the UE later.
  if (outline->amf_ue_ngap_id && holds(list, peer)) {
    bindings.bind_amf_ue(assoc, *outline->amf_ue_ngap_id, peer);
    if (outline->ran_ue_ngap_id) bindings.bind_ran(assoc, *outline->ran_ue_ngap_id, peer);
  }
  if (teaches_the_pool(*outline) && holds(list, peer)) learn_from_pool_downlink(assoc, *outline, bytes, size, peer);
  if (is_ng_setup_answer(*outline) && holds(list, peer)) {
    // Recorded before the filter below, so an answer the gNB never sees still makes its AMF ready
    // for this association.
    setup_answers.answered(assoc, peer);
    if (on_ng_setup_answer) on_ng_setup_answer();
  }
  if (!is_filtered_answer(*outline)) return true;
  // A reset has no failure to hold back, so its first answer is simply the one delivered.
  if (outline->procedure_code != ngap::procedure_ng_reset) {
    const bool failure = outline->kind == ngap::pdu_kind::unsuccessful;
    held_answer answer{assoc, outline->procedure_code, stream, std::vector<uint8_t>(bytes, bytes + size)};
    // A failure may be held while other AMFs of the round can still succeed. If A fails and B then
    // succeeds, the gNB can be given B's success instead of A's failure.
    switch (answers.deliver_preferring_success(failure, std::move(answer),
                                               std::chrono::steady_clock::now() + settings.failure_wait)) {
      case answer_verdict::deliver:
        return true;
      case answer_verdict::hold:
        counts.setup_failures_held.add();
        Logger::plugin_app().info(
            "Holding the failure of procedure %d from %s for association %u: another AMF may still succeed",
            static_cast<int>(outline->procedure_code), peer.c_str(), assoc);
        if (on_answer_held) on_answer_held();
        // False keeps the failure from the gNB for now; release_held_answers sends it once it is
        // due.
        return false;
      case answer_verdict::drop:
        break;
    }
  } else if (answers.deliver(assoc, outline->procedure_code)) {
    return true;
  }
  counts.duplicate_answers_dropped.add();
  Logger::plugin_app().info("Dropping an answer of procedure %d from %s for association %u: the gNB has had one",
                            static_cast<int>(outline->procedure_code), peer.c_str(), assoc);
  return false;
}

void ue_routing::release_held_answers(std::chrono::steady_clock::time_point now) {
  // Answers are due by time or because no other is coming, which is why sent and replay_done call
  // on_answer_held after a failure.
  for (const held_answer& answer : answers.take_due(now)) {
    Logger::plugin_app().info("No AMF succeeded in procedure %d of association %u in time: the gNB gets the failure",
                              static_cast<int>(answer.procedure), answer.assoc);
    if (send_to_gnb) send_to_gnb(answer);
  }
}

void ue_routing::learn_from_pool_downlink(uint32_t assoc, const ngap::outline& outline, const uint8_t* bytes,
                                          std::size_t size, const std::string& peer) {
  if (outline.kind == ngap::pdu_kind::initiating && gnb_answers_procedure(outline.procedure_code)) {
    // Noted before the body is parsed, so the gNB's answer finds its way back even if the rest is
    // not understood.
    initiators.started(assoc, outline.procedure_code, peer);
  }
  const auto pool = ngap::read_pool_message(bytes, size);
  if (!pool) {
    Logger::plugin_app().info("Procedure %d from AMF %s for association %u not understood: it teaches the pool nothing",
                              static_cast<int>(outline.procedure_code), peer.c_str(), assoc);
    return;
  }
  table.learn(peer, *pool);
  // Only a reset the AMF starts goes on from here; for the other messages the table has learnt all
  // there is.
  if (outline.kind != ngap::pdu_kind::initiating || outline.procedure_code != ngap::procedure_ng_reset || !pool->reset) {
    return;
  }
  std::size_t dropped = 0;
  if (pool->reset->whole_interface) {
    // Only this AMF's bindings go; UEs of the same gNB on other AMFs are untouched.
    dropped = bindings.drop_association_amf(assoc, peer);
  } else {
    for (const ngap::reset_ue& ue : pool->reset->ues) bindings.release(assoc, ue.ran_ue_ngap_id, ue.amf_ue_ngap_id, peer);
    dropped = pool->reset->ues.size();
  }
  Logger::plugin_app().info("AMF %s reset %s of association %u: %zu UE bindings dropped", peer.c_str(),
                            pool->reset->whole_interface ? "the interface" : "UEs", assoc, dropped);
}

// Clears each part that keeps state by association. What was left would be applied to a later
// association given the same number.
void ue_routing::association_ended(uint32_t assoc) {
  initiators.end_association(assoc);
  bindings.end_association(assoc);
  answers.end_association(assoc);
  setups.forget(assoc);
  setup_answers.forget_association(assoc);
}

// Brings the state in line with a new AMF list. From A, B to B, C, the bindings, setup state and
// ejection of A go, B keeps its own, and C may be sent the stored NG Setups.
void ue_routing::list_replaced(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  table.keep_only(after);
  initiators.keep_only(after);
  // Skipped when the list only grew, since walking all bindings would then find nothing to drop.
  if (std::any_of(before.begin(), before.end(), [&](const std::string& a) { return !holds(after, a); })) {
    const std::size_t dropped = bindings.keep_only_amfs(after);
    if (dropped > 0) Logger::plugin_app().info("Dropped %zu UE bindings to AMFs no longer on the list", dropped);
    for (const std::string& amf : before) {
      if (!holds(after, amf)) setup_answers.forget_amf(amf);
    }
    if (ejection != nullptr) ejection->keep_only(after);
  }
  // Otherwise a new AMF gets its replay when a UE message first needs it and the readiness check
  // asks for one.
  if (!settings.non_ue_to_all) return;
  std::vector<std::string> added;
  for (const std::string& amf : after) {
    // The second test keeps an address listed twice from getting each request twice.
    if (!holds(before, amf) && !holds(added, amf)) added.push_back(amf);
  }
  for (const std::string& amf : added) replay_all_to(amf, std::nullopt);
}

ue_bindings::figures ue_routing::binding_counts() { return bindings.counts(); }

}  // namespace amf_application
