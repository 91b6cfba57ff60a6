#include "relay/ue_routing_picker.h"

#include "relay/amf_registry.h"
#include "relay/plugin_app.h"

namespace amf_application {

ue_routing_picker::ue_routing_picker(ue_routing& routing, amf_picker& rotation,
                                     std::function<void(const replay_request&)> copies)
    : routing(routing), rotation(rotation), copies(std::move(copies)) {}

bool ue_routing_picker::pick(const uplink_route& route, amf_choice& choice) {
  picked entry;
  entry.list = registry.amf_ip_list_copy();
  if (entry.list.empty()) return false;
  entry.weights = current_slot_weights();
  entry.plan = routing.plan(route.assoc_id, route.stream, route.bytes, static_cast<std::size_t>(route.length),
                            entry.list, route.counter, entry.weights);
  if (entry.plan.targets.empty()) return false;

  if (entry.plan.route == route_kind::non_ue && !routing.fans_out_non_ue()) {
    entry.by_rotation = true;
    if (!rotation.pick(route, choice)) return false;
  } else {
    choice.address = entry.plan.targets.front();
    choice.position = 0;
    choice.tried = 1;
    for (std::size_t i = 1; i < entry.plan.targets.size(); ++i) {
      replay_request copy;
      copy.amf = entry.plan.targets[i];
      copy.request = stored_ng_setup{route.assoc_id, route.stream,
                                     std::vector<uint8_t>(route.bytes, route.bytes + route.length)};
      copy.procedure = entry.plan.outline ? entry.plan.outline->procedure_code : 0;
      copy.is_copy = true;
      copies(copy);
    }
  }
  // A release complete ends the UE's binding as it is handed on.
  const auto& outline = entry.plan.outline;
  if (outline && outline->is(ngap::pdu_kind::successful, ngap::procedure_ue_context_release)) {
    routing.sent(route.assoc_id, entry.plan, choice.address, send_outcome::answered, 0, entry.list, entry.weights);
  }

  std::lock_guard<std::mutex> lock(mutex);
  if (recent.emplace(route.counter, std::move(entry)).second) recent_order.push_back(route.counter);
  while (recent_order.size() > kept_picks) {
    recent.erase(recent_order.front());
    recent_order.pop_front();
  }
  return true;
}

bool ue_routing_picker::pick_again(const uplink_route& route, amf_choice& choice) {
  picked entry;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = recent.find(route.counter);
    if (found == recent.end()) return false;
    entry = found->second;
  }
  if (entry.by_rotation) return rotation.pick_again(route, choice);
  const auto next = routing.sent(route.assoc_id, entry.plan, choice.address, send_outcome::refused, 0, entry.list,
                                 entry.weights);
  if (!next) return false;
  choice.address = *next;
  choice.tried += 1;
  return true;
}

void ue_routing_picker::exchanged(const uplink_route& route, const amf_choice& choice, long status, bool timed_out) {
  picked entry;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = recent.find(route.counter);
    if (found == recent.end()) return;
    entry = std::move(found->second);
    recent.erase(found);  // its place in recent_order goes when it comes round
  }
  if (entry.by_rotation) return;
  const send_outcome outcome =
      status > 0 ? send_outcome::answered : timed_out ? send_outcome::timed_out : send_outcome::failed;
  routing.sent(route.assoc_id, entry.plan, choice.address, outcome, status, entry.list, entry.weights);
}

}  // namespace amf_application
