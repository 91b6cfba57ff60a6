#pragma once
// Routing of an AMF pool: each UE stays on the AMF that holds its context, new UEs go by
// rotation or load weights, AMFs that are down are avoided, and non-UE messages follow the
// rotation or go to every AMF (with one answer back to the gNB and the NGSetupRequest of
// each gNB replayed to AMFs that join later).
//
// Engine-neutral: an uplink engine asks for the plan of each message, sends it, and tells
// the outcome of each send; the downlink route asks whether an AMF's message goes on to the
// gNB. Any thread; the parts lock themselves, and no lock is held across input or output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/amf_down_marks.h"
#include "relay/first_answer_filter.h"
#include "relay/new_ue_choice.h"
#include "relay/ng_setup_store.h"
#include "relay/ngap_reader.h"
#include "relay/ue_bindings.h"

namespace amf_application {

struct ue_routing_settings {
  bool non_ue_to_all = false;             // non-UE messages to every AMF (else the rotation)
  std::size_t bindings_limit = 1000000;   // UE bindings kept at most
  std::chrono::seconds down_period{5};    // how long new UEs avoid an AMF that is down
};

// How one uplink message is routed.
enum class route_kind {
  binding,   // a UE the relay knows: its AMF
  choice,    // a new UE: the choice's AMF, now bound
  non_ue,    // no UE identity (or unreadable): the rotation, or every AMF
};

struct uplink_plan {
  route_kind route = route_kind::non_ue;
  std::vector<std::string> targets;     // AMF addresses, in sending order; empty: no AMF
  std::optional<ngap::outline> outline; // none when the message could not be read
  bool answers_filtered = false;        // a fanned-out request whose answers are filtered
};

// The outcome of sending one message to one AMF.
enum class send_outcome {
  answered,       // an HTTP answer came (any status)
  refused,        // no connection could be made: nothing was sent
  timed_out,      // no answer within the time-out
  failed,         // no answer for another reason (reset, transfer error)
};

// A message sent to one AMF beside the uplink engine: a stored NGSetupRequest replayed (its
// answer is dropped), or a further copy of a message that goes to every AMF.
struct replay_request {
  std::string amf;
  stored_ng_setup request;
  uint8_t procedure = ngap::procedure_ng_setup;
  bool is_copy = false;
};

class ue_routing {
 public:
  // Where replays go: the engine sends each and calls replay_done with its outcome.
  using replay_sink = std::function<void(const replay_request&)>;

  ue_routing(const ue_routing_settings& settings, replay_sink replays);

  // The plan of one uplink message read on `assoc`/`stream`. `list` is the current AMF list,
  // `rotation_counter` the message's value of the rotation counter, and `weights` the slots'
  // weights when a complete round of load reports gave them.
  uplink_plan plan(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size,
                   const std::vector<std::string>& list, int64_t rotation_counter,
                   const std::optional<slot_weights>& weights);

  // The message of `plan` was sent to `amf` with `outcome` (`status`: the HTTP status when
  // answered). Returns the AMF to try next when a new UE's AMF refused the connection
  // (nothing was sent, and the UE is now bound to it), or none.
  std::optional<std::string> sent(uint32_t assoc, const uplink_plan& plan, const std::string& amf,
                                  send_outcome outcome, long status, const std::vector<std::string>& list,
                                  const std::optional<slot_weights>& weights);

  // A replay or copy was sent; `answer_coming` is false when it failed.
  void replay_done(const replay_request& replay, bool answer_coming);

  // A downlink PUT from `peer` for `assoc`: learns bindings and says whether the message
  // goes on to the gNB (false: a duplicate answer, to be dropped).
  bool downlink(uint32_t assoc, const uint8_t* bytes, std::size_t size, const std::string& peer,
                const std::vector<std::string>& list);

  void association_ended(uint32_t assoc);
  // The AMF list was replaced.
  void list_replaced(const std::vector<std::string>& before, const std::vector<std::string>& after);

  // Counted in relay_metrics; the bindings' own figures for this instance.
  ue_bindings::figures binding_counts();

  bool fans_out_non_ue() const { return settings.non_ue_to_all; }

 private:
  bool is_down(const std::string& amf) { return marks.is_down(amf); }
  void replay_all_to(const std::string& amf, std::optional<uint32_t> except_assoc);

  const ue_routing_settings settings;
  replay_sink replays;
  ue_bindings bindings;
  new_ue_choice choice;
  amf_down_marks marks;
  first_answer_filter answers;
  ng_setup_store setups;

};

// The process's routing when ROUTING = "ue-sticky": set once before the receiver thread and
// the API start, never changed afterwards. None for the specified rotation.
extern ue_routing* uplink_routing;

}  // namespace amf_application
