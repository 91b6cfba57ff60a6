#pragma once
// The UE routing as the pipelined uplink's choice of AMF. The engine asks once per message
// when it is read: UE messages go where the routing says, non-UE ones by the engine's own
// rotation (NON_UE = "rotation") or to every AMF (NON_UE = "all": the engine sends the first
// copy, the side sender the others). A new UE whose AMF refused the connection goes on to the
// next AMF the routing gives.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/amf_picker.h"
#include "relay/ue_routing.h"

namespace amf_application {

class ue_routing_picker : public amf_picker {
 public:
  // `rotation` picks the non-UE messages when they follow the rotation; `copies` sends the
  // further copies of a message that goes to every AMF.
  ue_routing_picker(ue_routing& routing, amf_picker& rotation, std::function<void(const replay_request&)> copies);

  bool pick(const uplink_route& route, amf_choice& choice) override;
  bool pick_again(const uplink_route& route, amf_choice& choice) override;
  // Tells the routing how the exchange ended: answers, time-outs (down marks) and failures of
  // bound UEs.
  void exchanged(const uplink_route& route, const amf_choice& choice, long status, bool timed_out) override;

 private:
  // What pick_again needs of a message: the plan, and the list and weights it was made with.
  struct picked {
    bool by_rotation = false;
    uplink_plan plan;
    std::vector<std::string> list;
    std::optional<slot_weights> weights;
  };
  static constexpr std::size_t kept_picks = 16384;  // the most recent messages, for refusals

  ue_routing& routing;
  amf_picker& rotation;
  const std::function<void(const replay_request&)> copies;
  std::mutex mutex;
  std::unordered_map<int64_t, picked> recent;  // by rotation counter; guarded by mutex
  std::deque<int64_t> recent_order;            // oldest first; guarded by mutex
};

}  // namespace amf_application
