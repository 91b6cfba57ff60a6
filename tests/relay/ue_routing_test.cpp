#include "relay/ue_routing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ngap_messages.h"
#include "support/test_env.h"
#include "relay/relay_counters.h"

namespace {

using namespace amf_application;
namespace build = amf_sim::ngap_messages;

const std::string amf_a = "127.0.5.1", amf_b = "127.0.5.2", amf_c = "127.0.5.3";

build::bytes ng_setup_request() { return build::from_hex(test_env::read_file(test_env::data_path("ngsetup_request.hex"))); }
build::bytes ng_setup_response() { return build::from_hex(test_env::read_file(test_env::data_path("ngsetup_response.hex"))); }

// What the routing counted since it was made.
struct counted {
  uint64_t by_binding = 0, by_choice = 0, non_ue = 0, unreadable = 0, bound_failures = 0, duplicates_dropped = 0,
           replays = 0;

  static counted of(relay_counters& series) {
    auto routed = [&series](const char* route) { return series.uplink_routed.at({route}).value(); };
    return counted{routed(counters::uplink_route::binding), routed(counters::uplink_route::choice),
                   routed(counters::uplink_route::non_ue),  series.uplink_no_ue_identity.value(),
                   series.bound_amf_failures.value(),       series.duplicate_answers_dropped.value(),
                   series.ng_setup_replays.value()};
  }

  counted since(relay_counters& series) const {
    const counted now = of(series);
    return counted{now.by_binding - by_binding, now.by_choice - by_choice, now.non_ue - non_ue,
                   now.unreadable - unreadable, now.bound_failures - bound_failures,
                   now.duplicates_dropped - duplicates_dropped, now.replays - replays};
  }
};

// The routing as the synchronous engine drives it: plan, send (every AMF answers unless told),
// outcome; a refusal ejects the AMF at once (the ejection's threshold is 1 here).
class Routing : public testing::Test {
 protected:
  void make(bool non_ue_to_all, std::size_t limit = 1000, std::chrono::milliseconds setup_wait = std::chrono::minutes(1)) {
    start = counted::of(series);
    ejection_settings eject;
    eject.failures_to_eject = 1;
    eject.base_time = std::chrono::minutes(1);
    eject.max_time = std::chrono::minutes(10);
    ejection = std::make_unique<amf_ejection>(eject);
    routing = std::make_unique<ue_routing>(ue_routing_settings{non_ue_to_all, limit, setup_wait}, series,
                                           [this](const replay_request& r) { replays.push_back(r); }, ejection.get());
  }

  plan_inputs inputs() {
    plan_inputs in;
    in.list = list;
    in.weights = weights;
    const int64_t c = ++counter;
    in.rotation = [c](const std::vector<std::string>& l, std::string& amf) {
      amf = l[static_cast<uint64_t>(c) % l.size()];
      return choice_verdict::go;
    };
    return in;
  }

  // Sends one uplink; returns the AMFs it reached, in order (for a fanned-out message, those its
  // copies went to). A message that must wait reaches none.
  std::vector<std::string> uplink(uint32_t assoc, const build::bytes& message) {
    plan_inputs in = inputs();
    std::vector<std::string> reached;
    for (;;) {
      last_plan = routing->plan(assoc, 0, message.data(), message.size(), in);
      if (last_plan.verdict == choice_verdict::handed_off) return last_plan.targets;
      if (last_plan.verdict != choice_verdict::go) return reached;
      const std::string target = last_plan.targets.front();
      const bool refuses = refusing.count(target) > 0;
      routing->sent(assoc, last_plan, target, refuses ? exchange_outcome::refused : exchange_outcome::answered);
      if (!refuses) {
        reached.push_back(target);
        return reached;
      }
      ejection->transport_failure(target, list);
      if (last_plan.route != route_kind::choice) return reached;
      in.excluded.push_back(target);
    }
  }

  bool downlink(uint32_t assoc, const build::bytes& message, const std::string& from) {
    return routing->downlink(assoc, message.data(), message.size(), from, list);
  }

  counted counts() { return start.since(series); }

  relay_counters series;
  std::unique_ptr<amf_ejection> ejection;
  std::unique_ptr<ue_routing> routing;
  counted start;
  std::vector<std::string> list = {amf_a, amf_b};
  std::optional<slot_weights> weights;
  std::set<std::string> refusing;
  std::vector<replay_request> replays;
  uplink_plan last_plan;
  int64_t counter = -1;
};

using one = std::vector<std::string>;

// A real RAN's flow: an InitialUEMessage, the AMF's DownlinkNASTransport, the gNB's
// UplinkNASTransport answers, then the release. Many UEs over three associations.
TEST_F(Routing, EachUeStaysOnItsAmfFromInitialMessageToRelease) {
  make(false);
  std::map<std::pair<uint32_t, uint32_t>, std::string> amf_of;
  for (uint32_t ue = 0; ue < 30; ++ue) {
    const uint32_t assoc = 1 + ue % 3;
    const uint32_t ran_id = ue / 3;  // the same RAN-UE-NGAP-IDs on every association
    const auto first = uplink(assoc, build::initial_ue_message(ran_id));
    ASSERT_EQ(first.size(), 1u);
    amf_of[{assoc, ran_id}] = first[0];
    // The AMF answers with its own id, from its own address.
    ASSERT_TRUE(downlink(assoc, build::downlink_nas_transport(1000 + ue, ran_id), first[0]));
  }
  std::map<std::string, int> new_ues;
  for (const auto& entry : amf_of) ++new_ues[entry.second];
  EXPECT_EQ(new_ues[amf_a], 15);
  EXPECT_EQ(new_ues[amf_b], 15);

  for (int round = 0; round < 3; ++round) {
    for (uint32_t ue = 0; ue < 30; ++ue) {
      const uint32_t assoc = 1 + ue % 3, ran_id = ue / 3;
      EXPECT_EQ(uplink(assoc, build::uplink_nas_transport(1000 + ue, ran_id)), one{amf_of[std::make_pair(assoc, ran_id)]});
    }
  }
  // Released: the RAN-UE-NGAP-ID is free again and a new UE with it goes by the choice.
  const auto held = routing->binding_counts().held;
  EXPECT_EQ(uplink(1, build::ue_context_release_complete(1000, 0)), one{amf_of[std::make_pair(1u, 0u)]});
  EXPECT_EQ(routing->binding_counts().held, held - 2);

  const auto figures = counts();
  EXPECT_EQ(figures.by_choice, 30u);
  EXPECT_EQ(figures.by_binding, 91u);
  EXPECT_EQ(figures.non_ue, 0u);

  // The end of an association drops its bindings only.
  routing->association_ended(2);
  EXPECT_EQ(routing->binding_counts().held, held - 2 - 20);
}

// A handover: the target gNB answers the AMF's HandoverRequest with a RAN-UE-NGAP-ID the
// relay has not seen; the AMF-UE-NGAP-ID learnt from the downlink carries it.
TEST_F(Routing, DownlinksTeachBindingsOnlyFromAmfsOnTheList) {
  make(false);
  const build::bytes handover_request = build::message(build::initiating, 13, {build::amf_ue_ngap_id(77)});
  ASSERT_TRUE(downlink(5, handover_request, amf_b));
  const build::bytes acknowledge =
      build::message(build::successful, 13, {build::amf_ue_ngap_id(77), build::ran_ue_ngap_id(9)});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uplink(5, acknowledge), one{amf_b});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uplink(5, build::uplink_nas_transport(77, 9)), one{amf_b});

  // Both AMFs gave out id 78: each UE follows the RAN-UE-NGAP-ID the AMF bound with it.
  ASSERT_TRUE(downlink(5, build::downlink_nas_transport(78, 1), amf_a));
  ASSERT_TRUE(downlink(5, build::downlink_nas_transport(78, 2), amf_b));
  EXPECT_EQ(uplink(5, build::uplink_nas_transport(78, 1)), one{amf_a});
  EXPECT_EQ(uplink(5, build::uplink_nas_transport(78, 2)), one{amf_b});

  // A peer that is not on the list teaches nothing.
  ASSERT_TRUE(downlink(6, build::downlink_nas_transport(5, 5), "127.0.5.99"));
  EXPECT_EQ(counts().by_binding, 10u);
  uplink(6, build::uplink_nas_transport(5, 5));
  EXPECT_EQ(counts().by_binding, 10u);
}

TEST_F(Routing, NewUesAvoidADownAmfAndARefusedInitialMessageGoesToTheNext) {
  make(false);
  list = {amf_a, amf_b, amf_c};
  ASSERT_EQ(uplink(1, build::initial_ue_message(1)), one{amf_a});
  ASSERT_EQ(uplink(1, build::initial_ue_message(2)), one{amf_b});

  refusing = {amf_c};
  EXPECT_EQ(uplink(1, build::initial_ue_message(3)), one{amf_a}) << "c refused: the next AMF takes it";
  refusing.clear();
  std::set<std::string> chosen;
  for (uint32_t ran = 10; ran < 20; ++ran) chosen.insert(uplink(1, build::initial_ue_message(ran))[0]);
  EXPECT_EQ(chosen, (std::set<std::string>{amf_a, amf_b})) << "c is down for new UEs";
  // UE 3 stays where it went after the refusal.
  EXPECT_EQ(uplink(1, build::uplink_nas_transport(3, 3)), one{amf_a});

  // Bound UEs keep going to their AMF while it is down; their failures are counted.
  refusing = {amf_b};
  EXPECT_TRUE(uplink(1, build::uplink_nas_transport(2, 2)).empty());
  EXPECT_EQ(counts().bound_failures, 1u);

  // Every AMF refuses a new UE: it is dropped once each was tried.
  refusing = {amf_a, amf_b, amf_c};
  EXPECT_TRUE(uplink(1, build::initial_ue_message(50)).empty());

  // A removed AMF's bindings go with it.
  routing->list_replaced(list, {amf_b, amf_c});
  list = {amf_b, amf_c};
  refusing.clear();
  EXPECT_NE(uplink(1, build::uplink_nas_transport(3, 3)), one{amf_a});
}

TEST_F(Routing, NonUeMessagesFollowTheRotationByDefault) {
  make(false);
  std::vector<std::string> reached;
  for (int i = 0; i < 4; ++i) {
    for (const auto& amf : uplink(1, ng_setup_request())) reached.push_back(amf);
  }
  EXPECT_EQ(reached, (std::vector<std::string>{amf_a, amf_b, amf_a, amf_b}));
  EXPECT_TRUE(downlink(1, ng_setup_response(), amf_a));
  EXPECT_TRUE(downlink(1, ng_setup_response(), amf_b));
  list = {amf_a, amf_b, amf_c};
  routing->list_replaced({amf_a, amf_b}, list);
  EXPECT_TRUE(replays.empty());
  // Unreadable bytes have no UE identity: counted, and rotated like a non-UE message.
  EXPECT_EQ(uplink(1, {0x00, 0x0f}).size(), 1u);
  EXPECT_EQ(counts().unreadable, 1u);
}

TEST_F(Routing, WithFanOutEveryAmfLearnsEveryGnbAndTheGnbGetsOneAnswer) {
  make(true);
  list = {amf_a, amf_b, amf_c};
  for (uint32_t assoc : {1, 2}) {
    EXPECT_EQ(uplink(assoc, ng_setup_request()), (std::vector<std::string>{amf_a, amf_b, amf_c}));
  }
  ASSERT_EQ(replays.size(), 6u) << "every AMF's copy goes beside the engine";
  for (const replay_request& copy : replays) {
    EXPECT_TRUE(copy.is_copy);
    EXPECT_EQ(copy.request.bytes, ng_setup_request());
  }
  replays.clear();
  std::vector<bool> delivered;
  for (const auto& [assoc, from] : std::vector<std::pair<uint32_t, std::string>>{
           {1, amf_b}, {2, amf_c}, {1, amf_a}, {2, amf_a}, {1, amf_c}, {2, amf_b}}) {
    delivered.push_back(downlink(assoc, ng_setup_response(), from));
  }
  EXPECT_EQ(delivered, (std::vector<bool>{true, true, false, false, false, false}));
  EXPECT_EQ(counts().duplicates_dropped, 4u);

  // UE messages are not fanned out.
  EXPECT_EQ(uplink(1, build::initial_ue_message(1)).size(), 1u);

  // An AMF joins: both gNBs' requests are replayed to it, and its answers are dropped.
  const std::string amf_d = "127.0.5.4";
  routing->list_replaced(list, {amf_a, amf_b, amf_c, amf_d});
  list.push_back(amf_d);
  ASSERT_EQ(replays.size(), 2u);
  for (const replay_request& r : replays) {
    EXPECT_EQ(r.amf, amf_d);
    EXPECT_FALSE(r.is_copy);
    EXPECT_EQ(r.request.bytes, ng_setup_request());
  }
  EXPECT_FALSE(downlink(replays[0].request.assoc, ng_setup_response(), amf_d));
  EXPECT_FALSE(downlink(replays[1].request.assoc, ng_setup_response(), amf_d));
  EXPECT_EQ(counts().replays, 2u);

  // An ejected AMF that answers again gets the requests too; one that could not be sent
  // expects no answer, so the next real answer reaches the gNB.
  replays.clear();
  routing->amf_back(amf_b);
  ASSERT_EQ(replays.size(), 2u);
  routing->replay_done(replays[0], false);
  routing->replay_done(replays[1], false);

  // The gNB that leaves is no longer replayed.
  routing->association_ended(2);
  replays.clear();
  routing->list_replaced(list, {amf_a});
  routing->list_replaced({amf_a}, {amf_a, "127.0.5.5"});
  ASSERT_EQ(replays.size(), 1u);
  EXPECT_EQ(replays[0].request.assoc, 1u);
}

// A real AMF drops every UE message of an association on which it never had NG Setup. The
// relay replays the stored request to an AMF before its first UE message and waits for its
// answer, for a bounded time.
TEST_F(Routing, AUeMessageGoesToAnAmfOnlyOnceItHasHadTheAssociationsNgSetup) {
  make(false);  // by rotation, the request reaches one AMF only
  list = {amf_a, amf_b};
  ASSERT_EQ(uplink(1, ng_setup_request()), one{amf_a});
  ASSERT_TRUE(downlink(1, ng_setup_response(), amf_a));

  // b never had the request: when the choice first comes to b, it is replayed to b, and new UEs
  // avoid b until it has answered.
  EXPECT_EQ(uplink(1, build::initial_ue_message(1)), one{amf_a});
  EXPECT_EQ(uplink(1, build::initial_ue_message(2)), one{amf_a});
  ASSERT_EQ(replays.size(), 1u);
  EXPECT_EQ(replays[0].amf, amf_b);
  EXPECT_EQ(replays[0].request.assoc, 1u);
  EXPECT_FALSE(replays[0].is_copy);
  EXPECT_EQ(uplink(1, build::initial_ue_message(3)), one{amf_a});
  EXPECT_EQ(replays.size(), 1u) << "replayed once";

  // A UE bound to b waits for b's answer.
  ASSERT_TRUE(downlink(1, build::downlink_nas_transport(300, 3), amf_b));
  EXPECT_TRUE(uplink(1, build::uplink_nas_transport(300, 3)).empty());
  EXPECT_EQ(last_plan.verdict, choice_verdict::wait);
  EXPECT_EQ(last_plan.waits_for, amf_b);

  // b answers the replay: the answer is dropped (the gNB has had its own) and the UE goes on.
  EXPECT_FALSE(downlink(1, ng_setup_response(), amf_b));
  EXPECT_EQ(uplink(1, build::uplink_nas_transport(300, 3)), one{amf_b});
  std::set<std::string> chosen;
  for (uint32_t ran = 10; ran < 14; ++ran) chosen.insert(uplink(1, build::initial_ue_message(ran))[0]);
  EXPECT_EQ(chosen, (std::set<std::string>{amf_a, amf_b}));

  // An AMF that never answers holds its bound UEs only for the bound; new UEs keep avoiding it.
  make(false, 1000, std::chrono::milliseconds(0));
  replays.clear();
  counter = 0;  // the next rotation position is b's
  ASSERT_EQ(uplink(2, ng_setup_request()), one{amf_b});
  ASSERT_TRUE(downlink(2, ng_setup_response(), amf_b));
  ASSERT_TRUE(downlink(2, build::downlink_nas_transport(500, 5), amf_a));
  EXPECT_TRUE(uplink(2, build::uplink_nas_transport(500, 5)).empty()) << "replayed to a, which never answers";
  ASSERT_EQ(replays.size(), 1u);
  EXPECT_EQ(uplink(2, build::uplink_nas_transport(500, 5)), one{amf_a}) << "the wait has run out";
  for (uint32_t ran = 20; ran < 24; ++ran) EXPECT_EQ(uplink(2, build::initial_ue_message(ran)), one{amf_b});
}

}  // namespace

// The source of a downlink is the socket's form of the address; the list is the operator's. A
// v4-mapped source (the API on "::") and an IPv6 AMF named with or without brackets all teach.
TEST_F(Routing, DownlinkSourcesMatchTheListAsAddressesNotText) {
  struct source_case {
    std::vector<std::string> list;
    std::string source;
    std::string bound;  // the list entry the UE is bound to
  } const cases[] = {
      {{"127.0.0.2", "127.0.0.3"}, "::ffff:127.0.0.3", "127.0.0.3"},
      {{"127.0.0.2", "::1"}, "::1", "::1"},
      {{"127.0.0.2", "[::1]"}, "::1", "[::1]"},
      {{"127.0.0.2", "fd00::0:1"}, "fd00::1", "fd00::0:1"},
  };
  uint32_t assoc = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    make(false);
    list = c.list;
    ++assoc;
    ASSERT_TRUE(downlink(assoc, build::downlink_nas_transport(40, 4), c.source));
    EXPECT_EQ(uplink(assoc, build::uplink_nas_transport(40, 4)), one{c.bound});
    EXPECT_EQ(counts().by_binding, 1u);
  }
}
