#pragma once
// The UE routing as the pipelined uplink's choice of AMF, made when an exchange can start: UE
// messages go where the routing says and are ordered per UE, non-UE ones by the engine's own
// rotation (NON_UE = "rotation") or as copies to every AMF beside the engine (NON_UE = "all").
// A new UE whose AMF refused the connection goes on to the next AMF the routing gives.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/amf_picker.h"
#include "relay/ue_routing.h"

namespace amf_application {

class ue_routing_picker : public amf_picker {
 public:
  // `rotation` picks the non-UE messages when they follow the rotation, and gives the list.
  // `weights` gives the load-report weights for new UEs (empty: none).
  ue_routing_picker(ue_routing& routing, rotation_picker& rotation,
                    std::function<std::optional<slot_weights>()> weights = {})
      : routing(routing), rotation(rotation), weights(std::move(weights)) {}

  // UE messages (with a RAN-UE-NGAP-ID) are ordered per UE of an association, the others per
  // association and stream: a UE whose AMF has gone silent holds only its own messages.
  order_key order_of(const uplink_route& route) override;
  choice_verdict choose(const uplink_route& route, choice_context& context, amf_choice& choice) override;
  // Tells the routing how the exchange ended (releases, failures of bound UEs).
  bool exchanged(const uplink_route& route, const amf_choice& choice, exchange_outcome outcome, long status) override;
  std::vector<std::string> list() override { return rotation.list(); }
  void list_changed(const std::vector<std::string>& list) override { rotation.list_changed(list); }

 private:
  ue_routing& routing;
  rotation_picker& rotation;
  const std::function<std::optional<slot_weights>()> weights;
  // The plans of the messages in an exchange, by rotation counter; the uplink thread's own.
  std::unordered_map<int64_t, uplink_plan> in_exchange;
};

}  // namespace amf_application
