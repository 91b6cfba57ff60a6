#pragma once
// Routing of an AMF pool: each UE stays on the AMF that holds its context, new UEs go by
// rotation or load weights and avoid ejected AMFs, and non-UE messages follow the rotation or
// go to every AMF (with one answer back to the gNB and the NGSetupRequest of each gNB replayed
// to AMFs that join later). A UE message goes to an AMF only once that AMF has had the
// association's NG Setup (see ng_setup_tracker).
//
// Engine-neutral: an uplink engine asks for the plan of each message when an exchange can
// start, sends it, and tells the outcome of each send; the downlink route asks whether an
// AMF's message goes on to the gNB. Any thread; the parts lock themselves, and no lock is held
// across input or output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/amf_ejection.h"
#include "relay/amf_initiators.h"
#include "relay/amf_picker.h"
#include "relay/amf_table.h"
#include "relay/first_answer_filter.h"
#include "relay/new_ue_choice.h"
#include "relay/ng_setup_store.h"
#include "relay/ng_setup_tracker.h"
#include "relay/ngap_reader.h"
#include "relay/ue_bindings.h"

namespace amf_application {

struct ue_routing_settings {
  bool non_ue_to_all = true;              // non-UE messages to every AMF (else the rotation)
  std::size_t bindings_limit = 1000000;   // UE bindings kept at most
  std::chrono::milliseconds ng_setup_wait{2000};  // a UE message waits this long for an AMF's NG Setup answer
  std::chrono::milliseconds failure_wait{1000};   // a fanned-out setup's failure waits this long for a success
};

// How one uplink message is routed.
enum class route_kind {
  binding,   // a UE the relay knows: its AMF
  choice,    // a new UE: the choice's AMF, now bound
  non_ue,    // no UE identity (or unreadable): the rotation, or every AMF
  initiator, // a gNB's answer to an AMF's procedure: that AMF
};

struct uplink_plan {
  choice_verdict verdict = choice_verdict::none;
  route_kind route = route_kind::non_ue;
  std::vector<std::string> targets;     // go: the AMF; handed_off: every AMF the copies went to
  std::string waits_for;                // wait: the AMF it waits for (empty: any)
  std::optional<ngap::outline> outline; // none when the message could not be read
  bool answers_filtered = false;        // a fanned-out request whose answers are filtered
};

// What a plan may look at besides the message.
struct plan_inputs {
  std::vector<std::string> list;                       // the AMF list now
  std::optional<slot_weights> weights;                 // after a complete round of load reports
  std::function<bool(const std::string&)> has_room;    // empty: every AMF has room
  std::vector<std::string> excluded;                   // AMFs that refused this message
  // The rotation's AMF for a non-UE message when NON_UE is "rotation"; go, wait or none.
  std::function<choice_verdict(const std::vector<std::string>& list, std::string& amf)> rotation;
  std::chrono::steady_clock::time_point now{};  // the epoch: read from the clock when needed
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
  // Where replays and copies go: a sender that never waits on an AMF; it calls replay_done with
  // each outcome.
  using replay_sink = std::function<void(const replay_request&)>;

  // `counts` (outlives the routing) takes its series; `ejection` (may be null) tells which AMFs
  // new UEs and the fan-out avoid.
  ue_routing(const ue_routing_settings& settings, relay_counters& counts, replay_sink replays,
             amf_ejection* ejection = nullptr);

  // The plan of one uplink message read on `assoc`/`stream`, made when an exchange can start.
  // A plan that waits or finds no AMF changes nothing; one that goes binds a new UE, and one
  // that fans out hands a copy for every AMF to `replays` and keeps an NGSetupRequest.
  uplink_plan plan(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size, const plan_inputs& in);

  // The message of `plan` was sent to `amf` with `outcome`.
  void sent(uint32_t assoc, const uplink_plan& plan, const std::string& amf, exchange_outcome outcome);

  // A replay or copy was sent; `answer_coming` is false when it failed.
  void replay_done(const replay_request& replay, bool answer_coming);

  // An AMF answered again after its ejection: with fan-out it hears of every gNB again.
  void amf_back(const std::string& amf);

  // A downlink PUT from `peer` for `assoc`: learns bindings and NG Setup answers, and says
  // whether the message goes on to the gNB (false: a duplicate answer, to be dropped).
  bool downlink(uint32_t assoc, const uint8_t* bytes, std::size_t size, const std::string& peer,
                const std::vector<std::string>& list, uint16_t stream = 0);

  // Where a held setup failure goes once it falls due, and whom to tell that one was held.
  using gnb_sender = std::function<void(const held_answer&)>;
  void set_held_answer_hooks(gnb_sender send, std::function<void()> held) {
    send_to_gnb = std::move(send);
    on_answer_held = std::move(held);
  }
  // Sends the held failures due at `now`; when the next one falls due.
  void release_held_answers(std::chrono::steady_clock::time_point now);
  std::optional<std::chrono::steady_clock::time_point> next_held_answer() { return answers.next_deadline(); }

  // Blocks until `amf` may take UE messages of `assoc` (the synchronous uplink's wait).
  void wait_for_ng_setup(uint32_t assoc, const std::string& amf) { setup_answers.wait_until_ready(assoc, amf); }
  // Told whenever an AMF answers an NG Setup, so that an engine re-asks its waiting messages.
  void set_ng_setup_listener(std::function<void()> listener) { on_ng_setup_answer = std::move(listener); }

  void association_ended(uint32_t assoc);
  // The AMF list was replaced.
  void list_replaced(const std::vector<std::string>& before, const std::vector<std::string>& after);

  // Counted in the relay's counter set too; the bindings' own figures for this instance.
  ue_bindings::figures binding_counts();

  bool fans_out_non_ue() const { return settings.non_ue_to_all; }

  // What the AMFs said of themselves, for the log and the metrics.
  std::vector<amf_table::amf_figures> amf_figures() { return table.figures(); }
  std::optional<amf_entry> amf_entry_of(const std::string& amf) { return table.entry(amf); }

 private:
  bool is_ejected(const std::string& amf, std::chrono::steady_clock::time_point now);
  // The NG Setup gate of a UE message to `amf`: true when it may go; else `plan` waits.
  bool ng_setup_allows(uint32_t assoc, const std::string& amf, uplink_plan& plan, std::chrono::steady_clock::time_point now);
  void plan_new_ue(uint32_t assoc, const ngap::outline& ue, const uint8_t* bytes, std::size_t size,
                   const plan_inputs& in, uplink_plan& out);
  // A gNB's answer to a procedure an AMF started: true when `out` is its plan.
  bool plan_answer_to_initiator(uint32_t assoc, const plan_inputs& in, uplink_plan& out);
  void learn_from_pool_downlink(uint32_t assoc, const ngap::outline& outline, const uint8_t* bytes, std::size_t size,
                                const std::string& peer);
  void plan_non_ue(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size, const plan_inputs& in,
                   uplink_plan& out);
  void replay_all_to(const std::string& amf, std::optional<uint32_t> except_assoc);
  void replay_to(const std::string& amf, stored_ng_setup request);

  const ue_routing_settings settings;
  replay_sink replays;
  amf_ejection* const ejection;
  relay_counters& counts;
  std::function<void()> on_ng_setup_answer;  // set before the receiver thread starts
  gnb_sender send_to_gnb;                    // set before the receiver thread starts
  std::function<void()> on_answer_held;      // set before the receiver thread starts
  ue_bindings bindings;
  new_ue_choice choice;
  first_answer_filter answers;
  ng_setup_store setups;
  ng_setup_tracker setup_answers;
  amf_table table;
  amf_initiators initiators;
};

}  // namespace amf_application
