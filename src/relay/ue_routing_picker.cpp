/*
 * Links the uplink engine to the UE routing: a plan that goes is parked under the route's counter
 * while its message is exchanged, then taken back to report the outcome.
 */
#include "relay/ue_routing_picker.h"

#include "relay/ngap_reader.h"

namespace amf_application {

order_key ue_routing_picker::order_of(const uplink_route& route) {
  const auto outline = ngap::read_outline(route.bytes, static_cast<std::size_t>(route.length));
  // The last field keeps UE ids and streams apart: on association 7, UE id 3 gives {7, 3, true}
  // and stream 3 gives {7, 3, false}.
  if (outline && outline->ran_ue_ngap_id) return order_key{route.assoc_id, *outline->ran_ue_ngap_id, true};
  return order_key{route.assoc_id, route.stream, false};
}

choice_verdict ue_routing_picker::choose(const uplink_route& route, choice_context& context, amf_choice& choice) {
  plan_inputs in;
  in.list = rotation.list();
  if (weights) in.weights = weights();
  in.has_room = context.has_room;
  in.excluded = choice.refused_by;
  in.now = context.now;
  // Holds references to this call's locals and arguments, so it must not be called after choose
  // returns.
  in.rotation = [&](const std::vector<std::string>& list, std::string& amf) {
    const choice_verdict verdict = rotation.choose_from(list, context, choice);
    amf = choice.address;
    return verdict;
  };
  uplink_plan plan = routing.plan(route.assoc_id, route.stream, route.bytes, static_cast<std::size_t>(route.length), in);
  if (plan.verdict == choice_verdict::go) {
    choice.address = plan.targets.front();
    // The address is copied out first because this move empties the plan.
    in_exchange[route.counter] = std::move(plan);
    return choice_verdict::go;
  }
  context.waits_for = plan.waits_for;
  return plan.verdict;
}

bool ue_routing_picker::exchanged(const uplink_route& route, const amf_choice& choice, exchange_outcome outcome,
                                  long) {
  auto at = in_exchange.find(route.counter);
  // Plans with any verdict but go were not parked, so they end here.
  if (at == in_exchange.end()) return false;
  const uplink_plan plan = std::move(at->second);
  // Erased before reporting, so a second report for the same counter returns false.
  in_exchange.erase(at);
  routing.sent(route.assoc_id, plan, choice.address, outcome);
  return nothing_sent(outcome) && outcome != exchange_outcome::not_started;
}

}  // namespace amf_application
