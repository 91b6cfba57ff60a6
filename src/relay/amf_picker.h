#pragma once
// The choice of the AMF that an uplink message goes to, as a seam of its own. The pipelined
// uplink asks it when an exchange can start, never when the message is read: a waiting message
// belongs to no AMF, so a list change or an ejection never leaves it waiting for an AMF that
// will not take it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relay/amf_ejection.h"
#include "relay/uplink_exchange.h"

namespace amf_application {

class amf_registry;

// What a choice may look at: the message's place in read order and where it came from.
struct uplink_route {
  int64_t counter = 0;      // the rotation counter taken for the message, in read order
  uint32_t assoc_id = 0;
  uint16_t stream = 0;
  const uint8_t* bytes = nullptr;  // the NGAP message, valid while the message is held
  int32_t length = 0;
};

// The messages of one order queue go out one at a time, oldest first: by default those of one
// association and stream; with UE routing, those of one UE of an association.
struct order_key {
  uint32_t assoc_id = 0;
  uint32_t id = 0;      // the stream, or the UE's RAN-UE-NGAP-ID
  bool per_ue = false;
  bool operator==(const order_key& other) const {
    return assoc_id == other.assoc_id && id == other.id && per_ue == other.per_ue;
  }
};
struct order_key_hash {
  std::size_t operator()(const order_key& key) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(key.assoc_id) << 33) ^ (static_cast<uint64_t>(key.id) << 1) ^
                                 (key.per_ue ? 1u : 0u));
  }
};

// Where a message goes.
struct amf_choice {
  std::string address;
  std::vector<std::string> refused_by;  // AMFs that refused it or turned it away (it was not processed)
  uint32_t attempts = 0;                // exchanges that sent nothing, so far
};

enum class choice_verdict {
  go,     // choice.address takes the exchange now
  wait,   // no AMF can take it now: asked again when room frees, on a wake-up, and every second
  none,   // no AMF will take it: dropped
  handed_off,  // sent beside the engine (copies to every AMF): done with here
};

// What the engine tells a choice about the AMFs now.
struct choice_context {
  std::function<bool(const std::string& amf)> has_room;  // a connection or stream is free
  std::chrono::steady_clock::time_point now{};  // the epoch: read from the clock when needed
  // Out: for `wait`, the AMF the message waits for (empty: any).
  std::string waits_for;
};

class amf_picker {
 public:
  virtual ~amf_picker() = default;
  // Receiver thread, once per message: the queue that orders it.
  virtual order_key order_of(const uplink_route& route) {
    return order_key{route.assoc_id, route.stream, false};
  }
  // Uplink thread, when the message heads its queue and may start.
  virtual choice_verdict choose(const uplink_route& route, choice_context& context, amf_choice& choice) = 0;
  // Uplink thread: the exchange with choice.address ended (whatever the outcome). True when the
  // message may go to another AMF (nothing was sent and it wants no further try here).
  virtual bool exchanged(const uplink_route& route, const amf_choice& choice, exchange_outcome outcome, long status) {
    (void)route, (void)choice, (void)status;
    return nothing_sent(outcome) && outcome != exchange_outcome::not_started;
  }
  // The AMF list now (any thread).
  virtual std::vector<std::string> list() = 0;
  // Uplink thread: the list has changed to `list`.
  virtual void list_changed(const std::vector<std::string>& list) { (void)list; }
};

// The rotation of the address list, advanced as messages go out: the k-th message to go out
// takes position k modulo the list size, or, when that AMF has no room or is ejected, the next
// one that takes it. An AMF that refused the message is not asked again for it.
class rotation_picker : public amf_picker {
 public:
  // `ejection` may be null: no AMF is ever ejected. The list is the registry's.
  rotation_picker(amf_ejection* ejection, amf_registry& registry) : ejection(ejection), registry(registry) {}
  choice_verdict choose(const uplink_route& route, choice_context& context, amf_choice& choice) override;
  std::vector<std::string> list() override;
  void list_changed(const std::vector<std::string>& list) override;

  // The same choice over a given list (for the UE routing's non-UE messages).
  choice_verdict choose_from(const std::vector<std::string>& list, choice_context& context, amf_choice& choice);

 private:
  amf_ejection* const ejection;
  amf_registry& registry;
  uint64_t sent = 0;  // messages that went out so far; the uplink thread's own
};

// True when `amf` is among the AMFs that refused the message.
bool refused(const amf_choice& choice, const std::string& amf);

}  // namespace amf_application
