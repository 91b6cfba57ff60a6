// The new-UE choice of a pool whose AMFs told the relay of themselves, and the gNB's answers
// to procedures an AMF started.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ngap_messages.h"
#include "ngap_pool_messages.h"
#include "relay/ue_routing.h"
#include "relay/relay_counters.h"

namespace {

using namespace amf_application;
namespace build = amf_sim::ngap_messages;
namespace pool = amf_sim::ngap_pool_messages;

const std::string amf_a = "127.0.6.1", amf_b = "127.0.6.2", amf_c = "127.0.6.3";

// Three AMFs in two sets: a and b in set 1 (pointers 1 and 2; b is a's backup), c in set 2.
pool::amf_description described(const std::string& name, uint16_t set, uint8_t pointer, const std::string& backup,
                                std::optional<uint8_t> capacity) {
  // Each AMF gets exactly one GUAMI, so marking that one unavailable leaves the AMF with none to
  // serve. The backup is given as an AMF name such as "amf-b", not as an address.
  pool::amf_description amf;
  amf.name = name;
  amf.guamis = {{{0x00f110, 1, set, pointer}, backup}};
  amf.capacity = capacity;
  return amf;
}

// A message handed to the routing as if the AMF at `from` had sent it. Order matters in a list of
// steps, since later ones change what earlier ones taught.
struct step {
  std::string from;
  build::bytes downlink;
};

// The default capacities of 100, 100 and 50 share ten new UEs as 4, 4 and 2. Only a names a
// backup.
std::vector<step> described_pool(uint8_t cap_a = 100, uint8_t cap_b = 100, uint8_t cap_c = 50,
                                 const std::string& backup_of_a = "amf-b") {
  return {{amf_a, pool::ng_setup_response(described("amf-a", 1, 1, backup_of_a, cap_a))},
          {amf_b, pool::ng_setup_response(described("amf-b", 1, 2, "", cap_b))},
          {amf_c, pool::ng_setup_response(described("amf-c", 2, 1, "", cap_c))}};
}

// Takes the steps by value and appends, so the extra messages arrive after the setup responses
// they are meant to alter.
std::vector<step> plus(std::vector<step> steps, const std::vector<step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// One row: the downlinks and ejections set the scene, then `ues` new UEs arrive, all with the same
// TMSI, AMF Set and load weights. `ues` is picked so that the shares come out in whole numbers.
struct choice_case {
  const char* name;
  std::vector<step> downlinks;
  std::optional<pool::s_tmsi> tmsi;
  std::optional<uint16_t> amf_set;
  std::vector<std::string> ejected;
  std::optional<slot_weights> load;
  unsigned ues;
  // An AMF that should get no UE is left out, not listed with 0, because the maps are compared
  // whole.
  std::map<std::string, unsigned> expected;  // new UEs per AMF
  // The label of the `new_ue_choices` counter that has to grow by `ues`; an unknown label makes
  // `at` throw.
  const char* reason;
};

// Has to equal the GUAMI that `described_pool` gives to a, or the status indication would mark
// nothing of a's. It names no backup, so the one learnt at setup applies.
const pool::served_guami guami_of_a{{0x00f110, 1, 1, 1}, ""};

std::vector<choice_case> choice_cases() {
  // Weights pair with addresses by position. The fourth address is not in the fixture's pool, so
  // its weight must win no UE: 8 UEs split 3 to 1 into 6 and 2.
  const slot_weights load{{amf_a, amf_b, amf_c, "127.0.6.9"}, {3, 1, 0, 1}};
  // Overload cuts a share by its percentage. With equal capacities and a at 50 %, the shares are
  // 50, 100 and 100, so ten UEs go 2, 4, 4. Under load weights 3 and 1 with a at 99 %, they are 3
  // * 1 against 1 * 100, hence 103 UEs split as 3 and 100. With a drained, b and c share 100 to
  // 50, so six go 4 and 2. Raising c to 200 makes it 100, 100, 200, so eight go 2, 2, 4.
  return {
      {"no table: the rotation, whatever the TMSI", {}, pool::s_tmsi{1, 1}, {}, {}, {}, 6,
       {{amf_a, 2}, {amf_b, 2}, {amf_c, 2}}, "rotation"},
      {"TMSI of set 1 pointer 1: its AMF", described_pool(), pool::s_tmsi{1, 1}, {}, {}, {}, 5, {{amf_a, 5}}, "tmsi"},
      {"TMSI of set 1 pointer 2", described_pool(), pool::s_tmsi{1, 2}, {}, {}, {}, 3, {{amf_b, 3}}, "tmsi"},
      {"TMSI of set 2 pointer 1", described_pool(), pool::s_tmsi{2, 1}, {}, {}, {}, 3, {{amf_c, 3}}, "tmsi"},
      {"TMSI of an unavailable GUAMI: its backup by name",
       plus(described_pool(), {{amf_a, pool::amf_status_indication({guami_of_a})}}), pool::s_tmsi{1, 1}, {}, {}, {}, 4,
       {{amf_b, 4}}, "tmsi"},
      {"the backup the unavailable mark names wins",
       plus(described_pool(), {{amf_a, pool::amf_status_indication({{guami_of_a.id, "amf-c"}})}}), pool::s_tmsi{1, 1},
       {}, {}, {}, 2, {{amf_c, 2}}, "tmsi"},
      {"TMSI of an ejected AMF: its backup", described_pool(), pool::s_tmsi{1, 1}, {}, {amf_a}, {}, 3, {{amf_b, 3}},
       "tmsi"},
      {"TMSI of an ejected AMF without backup: another of its set", described_pool(100, 100, 50, ""),
       pool::s_tmsi{1, 1}, {}, {amf_a}, {}, 3, {{amf_b, 3}}, "tmsi"},
      {"TMSI of a set no AMF serves: the capacities", described_pool(), pool::s_tmsi{9, 0}, {}, {}, {}, 10,
       {{amf_a, 4}, {amf_b, 4}, {amf_c, 2}}, "capacity"},
      {"AMF Set 2", described_pool(), {}, 2, {}, {}, 3, {{amf_c, 3}}, "set"},
      {"AMF Set 1: its AMFs by their shares", described_pool(), {}, 1, {}, {}, 4, {{amf_a, 2}, {amf_b, 2}}, "set"},
      {"AMF Set 1 with a overloaded and refusing",
       plus(described_pool(), {{amf_a, pool::overload_start(0, {})}}), {}, 1, {}, {}, 3, {{amf_b, 3}}, "set"},
      {"no identity: the capacities", described_pool(), {}, {}, {}, {}, 10, {{amf_a, 4}, {amf_b, 4}, {amf_c, 2}},
       "capacity"},
      {"a full load round wins over the capacities", described_pool(), {}, {}, {}, load, 8, {{amf_a, 6}, {amf_b, 2}},
       "weight"},
      {"overloaded with 50 %: half its share", plus(described_pool(100, 100, 100), {{amf_a, pool::overload_start(1, 50)}}),
       {}, {}, {}, {}, 10, {{amf_a, 2}, {amf_b, 4}, {amf_c, 4}}, "capacity"},
      {"overloaded with 99 % under load weights",
       plus(described_pool(), {{amf_a, pool::overload_start({}, 99)}}), {}, {}, {}, load, 103,
       {{amf_a, 3}, {amf_b, 100}}, "weight"},
      {"overloaded with a rejecting action: none",
       plus(described_pool(100, 100, 100), {{amf_a, pool::overload_start(2, {})}}), {}, {}, {}, {}, 6,
       {{amf_b, 3}, {amf_c, 3}}, "capacity"},
      {"OverloadStop restores its share",
       plus(described_pool(100, 100, 100), {{amf_a, pool::overload_start(2, {})}, {amf_a, pool::overload_stop()}}), {},
       {}, {}, {}, 6, {{amf_a, 2}, {amf_b, 2}, {amf_c, 2}}, "capacity"},
      {"every GUAMI unavailable: no new UEs", plus(described_pool(), {{amf_a, pool::amf_status_indication({guami_of_a})}}),
       {}, {}, {}, {}, 6, {{amf_b, 4}, {amf_c, 2}}, "capacity"},
      {"serving the GUAMI again makes it available",
       plus(described_pool(), {{amf_a, pool::amf_status_indication({guami_of_a})},
                               {amf_a, pool::amf_configuration_update(described("amf-a", 1, 1, "amf-b", 100))}}),
       pool::s_tmsi{1, 1}, {}, {}, {}, 2, {{amf_a, 2}}, "tmsi"},
      {"a configuration update changes the capacity",
       plus(described_pool(), {{amf_c, pool::amf_configuration_update(described("amf-c", 2, 1, "", 200))}}), {}, {}, {},
       {}, 8, {{amf_a, 2}, {amf_b, 2}, {amf_c, 4}}, "capacity"},
      {"an AMF off the list teaches nothing", {{"127.0.6.8", pool::ng_setup_response(described("x", 1, 1, "", 255))}},
       pool::s_tmsi{1, 1}, {}, {}, {}, 3, {{amf_a, 1}, {amf_b, 1}, {amf_c, 1}}, "rotation"},
  };
}

// Drives the routing directly with encoded messages and no network. Tests play both sides:
// `downlink` is an AMF speaking, `uplink` is the gNB speaking and the chosen AMF answering.
class PoolChoice : public testing::Test {
 protected:
  PoolChoice() {
    ejection_settings eject;
    // One failure is enough to eject, and the ejection lasts a minute, so it will not lapse while
    // a test runs.
    eject.failures_to_eject = 1;
    eject.base_time = std::chrono::minutes(1);
    eject.max_time = std::chrono::minutes(10);
    ejection = std::make_unique<amf_ejection>(eject);
    routing = std::make_unique<ue_routing>(ue_routing_settings{true, 1000, std::chrono::minutes(1)}, counts,
                                           [this](const replay_request& r) { copies.push_back(r); }, ejection.get());
  }

  // `plan` only chooses; `sent` then tells the routing how the exchange went, here always as
  // answered by the first target. With any other verdict nothing is reported and `targets` is not
  // touched.
  uplink_plan uplink(uint32_t assoc, const build::bytes& message, const std::optional<slot_weights>& load = {}) {
    plan_inputs in;
    in.list = list;
    in.weights = load;
    uplink_plan plan = routing->plan(assoc, 0, message.data(), message.size(), in);
    if (plan.verdict == choice_verdict::go) routing->sent(assoc, plan, plan.targets.front(), exchange_outcome::answered);
    return plan;
  }

  bool downlink(uint32_t assoc, const build::bytes& message, const std::string& from) {
    return routing->downlink(assoc, message.data(), message.size(), from, list);
  }

  relay_counters counts;
  // Declared before `routing`, which is given a raw pointer to it. Members are destroyed in
  // reverse order, so the routing goes first.
  std::unique_ptr<amf_ejection> ejection;
  std::unique_ptr<ue_routing> routing;
  // Passed afresh with each message, so a test that changes it must tell the routing as well
  // through `list_replaced`.
  std::vector<std::string> list = {amf_a, amf_b, amf_c};
  std::vector<replay_request> copies;
};

TEST_F(PoolChoice, NewUesGoByTmsiSetWeightsCapacityAndOverload) {
  for (const choice_case& c : choice_cases()) {
    SCOPED_TRACE(c.name);
    // A new routing per case forgets the AMF descriptions and the rotation of the case before. The
    // ejection object and the counters stay, which is why the first is cleared below and the
    // second are compared by difference.
    routing = std::make_unique<ue_routing>(ue_routing_settings{true, 1000, std::chrono::minutes(1)}, counts,
                                           [](const replay_request&) {}, ejection.get());
    // Keeping no address drops the ejections left by the previous case.
    ejection->keep_only({});
    for (const std::string& amf : c.ejected) ejection->transport_failure(amf, list);
    for (const step& s : c.downlinks) downlink(1, s.downlink, s.from);
    const uint64_t before = counts.new_ue_choices.at({c.reason}).value();
    std::map<std::string, unsigned> reached;
    for (unsigned ue = 0; ue < c.ues; ++ue) {
      // Each UE gets a RAN id of its own, so that it counts as new and is not routed by an earlier
      // choice.
      const uplink_plan plan = uplink(1, pool::initial_ue_message(100 + ue, c.tmsi, c.amf_set), c.load);
      ASSERT_EQ(plan.verdict, choice_verdict::go);
      ++reached[plan.targets.front()];
    }
    // Comparing whole maps also catches a UE that went to an AMF the case does not list.
    EXPECT_EQ(reached, c.expected);
    // Every UE has to be chosen for the expected reason. A right spread reached for another reason
    // would leave this difference short.
    EXPECT_EQ(counts.new_ue_choices.at({c.reason}).value() - before, c.ues);
  }
}

// A drained AMF takes no new UE while the others are only full; it does while they refused.
TEST_F(PoolChoice, AnAmfWithoutAShareWaitsOutTheOthersRoom) {
  for (const step& s : plus(described_pool(), {{amf_a, pool::amf_status_indication({guami_of_a})}})) {
    downlink(1, s.downlink, s.from);
  }
  // `plan` is called directly because the helper sets neither `has_room` nor `excluded`. Nothing
  // is reported as sent, so these plans stay trials.
  plan_inputs in;
  in.list = list;
  // b and c are full but may have room later, so the UE waits for them rather than go to the
  // drained a.
  in.has_room = [](const std::string& amf) { return amf == amf_a; };
  const build::bytes ue = pool::initial_ue_message(1, {}, {});
  EXPECT_EQ(routing->plan(1, 0, ue.data(), ue.size(), in).verdict, choice_verdict::wait);
  // With b and c excluded there is nothing left to wait for, and a is taken although it has no
  // share.
  in.excluded = {amf_b, amf_c};
  const uplink_plan plan = routing->plan(1, 0, ue.data(), ue.size(), in);
  EXPECT_EQ(plan.verdict, choice_verdict::go);
  EXPECT_EQ(plan.targets, std::vector<std::string>{amf_a});

  // A UE of AMF Set 2 waits for room there rather than go to set 1.
  in.excluded.clear();
  // a and b have room, but the UE asks for set 2, whose only AMF is c.
  in.has_room = [](const std::string& amf) { return amf != amf_c; };
  const build::bytes rerouted = pool::initial_ue_message(2, {}, 2);
  EXPECT_EQ(routing->plan(1, 0, rerouted.data(), rerouted.size(), in).verdict, choice_verdict::wait);
}

TEST_F(PoolChoice, TheGnbsAnswerGoesToTheAmfThatStartedTheProcedure) {
  const uint64_t routed_before = counts.answers_to_initiator.value();
  // Association 1 now owes b an answer and association 2 owes c one. The same acknowledgement must
  // reach a different AMF on each, so what is owed is kept per association.
  ASSERT_TRUE(downlink(1, pool::amf_configuration_update(described("amf-b", 1, 2, "", 10)), amf_b));
  ASSERT_TRUE(downlink(2, pool::amf_configuration_update(described("amf-c", 2, 1, "", 10)), amf_c));
  // The answer carries no AMF identity. Its procedure code, 0 here and 20 for the reset below,
  // ties it to the procedure that was started.
  const build::bytes acknowledge = build::message(build::successful, 0, {});
  uplink_plan plan = uplink(1, acknowledge);
  EXPECT_EQ(plan.verdict, choice_verdict::go);
  EXPECT_EQ(plan.targets, std::vector<std::string>{amf_b});
  EXPECT_EQ(uplink(2, acknowledge).targets, std::vector<std::string>{amf_c});
  // Nothing owed any more: the answer goes as any non-UE message, to every AMF.
  EXPECT_EQ(uplink(1, acknowledge).verdict, choice_verdict::handed_off);

  // An AMF's NG Reset: its acknowledgement goes back to it, and the UEs it names lose their binding.
  for (uint32_t ran : {7u, 8u}) {
    // The first message lets the routing choose an AMF; the downlink from a then carries both ids,
    // 107 with 7 and 108 with 8, and binds the UE to a.
    uplink(1, build::initial_ue_message(ran));
    downlink(1, build::downlink_nas_transport(ran + 100, ran), amf_a);
  }
  ASSERT_EQ(uplink(1, build::uplink_nas_transport(107, 7)).route, route_kind::binding);
  // Names only the pair 107 and 7, so UE 7 goes back to a fresh choice while UE 8 keeps its
  // binding.
  downlink(1, pool::ng_reset({{107, 7}}), amf_a);
  EXPECT_EQ(uplink(1, build::uplink_nas_transport(107, 7)).route, route_kind::choice);
  EXPECT_EQ(uplink(1, build::uplink_nas_transport(108, 8)).route, route_kind::binding);
  // A reset that names no UE covers them all, so UE 8 loses its binding too.
  downlink(1, pool::ng_reset({}), amf_a);
  EXPECT_EQ(uplink(1, build::uplink_nas_transport(108, 8)).route, route_kind::choice);
  const build::bytes reset_acknowledge = build::message(build::successful, 20, {});
  EXPECT_EQ(uplink(1, reset_acknowledge).targets, std::vector<std::string>{amf_a});
  // Two resets were sent, so two acknowledgements are owed to a; each one settles a single reset.
  EXPECT_EQ(uplink(1, reset_acknowledge).targets, std::vector<std::string>{amf_a});
  // The four are the answers to b and to c and the two reset acknowledgements. The one handed off
  // in between is not counted.
  EXPECT_EQ(counts.answers_to_initiator.value() - routed_before, 4u);

  // A procedure of an AMF that left the list, or of an ended association, is owed no more.
  downlink(3, pool::amf_configuration_update(described("amf-c", 2, 1, "", 10)), amf_c);
  // Needs both the old and the new list, so it is called before `list` is overwritten.
  routing->list_replaced(list, {amf_a, amf_b});
  list = {amf_a, amf_b};
  EXPECT_EQ(uplink(3, acknowledge).verdict, choice_verdict::handed_off);
}

TEST_F(PoolChoice, UnansweredProceduresAreBoundedPerAssociation) {
  const uint64_t forgotten_before = counts.initiators_forgotten.value();
  const build::bytes update = pool::amf_configuration_update(described("amf-a", 1, 1, "", 10));
  // The oldest entry comes from b and the rest from a, so the first answer shows which one was
  // dropped. The bytes are the same each time: the initiator is known by the sending address, not
  // by the name inside the message.
  downlink(1, update, amf_b);
  // Together with b's this makes one more than the limit, so exactly one initiator is forgotten.
  for (std::size_t i = 0; i < initiators_limit; ++i) downlink(1, update, amf_a);
  EXPECT_EQ(counts.initiators_forgotten.value() - forgotten_before, 1u);
  const build::bytes acknowledge = build::message(build::successful, 0, {});
  // All remaining answers go to a, which shows that the oldest entry gave way and not the newest.
  // After them nothing is owed, and one more answer is handed off like any non-UE message.
  for (std::size_t i = 0; i < initiators_limit; ++i) EXPECT_EQ(uplink(1, acknowledge).targets, std::vector<std::string>{amf_a});
  EXPECT_EQ(uplink(1, acknowledge).verdict, choice_verdict::handed_off);
}

}  // namespace
