#include "relay/ue_routing_picker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ngap_messages.h"
#include "relay/amf_registry.h"
#include "support/test_env.h"

namespace {

using namespace amf_application;
namespace build = amf_sim::ngap_messages;

const std::string amf_a = "127.0.6.1", amf_b = "127.0.6.2", amf_c = "127.0.6.3";

// Stands for the engine's rotation: always the same AMF, and no second one.
struct fixed_rotation : amf_picker {
  bool pick(const uplink_route&, amf_choice& choice) override {
    choice.address = amf_c;
    ++picks;
    return true;
  }
  bool pick_again(const uplink_route&, amf_choice&) override { return false; }
  int picks = 0;
};

class RoutingPicker : public testing::Test {
 protected:
  void SetUp() override { before = registry.replace_amf_ip_list({amf_a, amf_b, amf_c}); }
  void TearDown() override { registry.replace_amf_ip_list(before); }

  // The engine's first question for one message read on `assoc`.
  bool pick(amf_picker& picker, uint32_t assoc, const build::bytes& message, amf_choice& choice) {
    uplink_route route;
    route.counter = ++counter;
    route.assoc_id = assoc;
    route.bytes = message.data();
    route.length = static_cast<int32_t>(message.size());
    last = route;
    last.bytes = nullptr;  // as the engine keeps it
    return picker.pick(route, choice);
  }

  std::vector<std::string> before;
  int64_t counter = 0;
  uplink_route last;
  std::vector<replay_request> copies;
};

TEST_F(RoutingPicker, UesFollowTheRoutingAndNonUeMessagesTheEngineRotation) {
  ue_routing routing(ue_routing_settings{false, 100, std::chrono::seconds(60)}, [](const replay_request&) {});
  fixed_rotation rotation;
  ue_routing_picker picker(routing, rotation, [this](const replay_request& r) { copies.push_back(r); });

  amf_choice first;
  ASSERT_TRUE(pick(picker, 1, build::initial_ue_message(5), first));
  EXPECT_EQ(first.address, amf_a) << "the routing's own rotation starts at the list's head";
  // The AMF refused the connection: the new UE goes on to the next AMF, and stays there.
  ASSERT_TRUE(picker.pick_again(last, first));
  EXPECT_EQ(first.address, amf_b);
  for (int i = 0; i < 3; ++i) {
    amf_choice later;
    ASSERT_TRUE(pick(picker, 1, build::uplink_nas_transport(9, 5), later));
    EXPECT_EQ(later.address, amf_b);
    EXPECT_FALSE(picker.pick_again(last, later)) << "a bound UE's message is not moved to another AMF";
  }

  // A time-out after the request went out marks the AMF down: new UEs avoid it from then on.
  amf_choice timed_out;
  ASSERT_TRUE(pick(picker, 1, build::uplink_nas_transport(9, 5), timed_out));
  picker.exchanged(last, timed_out, 0, true);
  for (uint32_t ran = 20; ran < 26; ++ran) {
    amf_choice fresh;
    ASSERT_TRUE(pick(picker, 2, build::initial_ue_message(ran), fresh));
    EXPECT_NE(fresh.address, amf_b);
  }

  amf_choice setup;
  const build::bytes request = build::from_hex(test_env::read_file(test_env::data_path("ngsetup_request.hex")));
  ASSERT_TRUE(pick(picker, 1, request, setup));
  EXPECT_EQ(setup.address, amf_c);
  EXPECT_EQ(rotation.picks, 1);
  EXPECT_TRUE(copies.empty());
}

TEST_F(RoutingPicker, AMessageForEveryAmfHasItsFurtherCopiesSentBeside) {
  ue_routing routing(ue_routing_settings{true, 100, std::chrono::seconds(60)}, [](const replay_request&) {});
  fixed_rotation rotation;
  ue_routing_picker picker(routing, rotation, [this](const replay_request& r) { copies.push_back(r); });

  const build::bytes request = build::from_hex(test_env::read_file(test_env::data_path("ngsetup_request.hex")));
  amf_choice choice;
  ASSERT_TRUE(pick(picker, 7, request, choice));
  EXPECT_EQ(choice.address, amf_a);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].amf, amf_b);
  EXPECT_EQ(copies[1].amf, amf_c);
  for (const replay_request& copy : copies) {
    EXPECT_TRUE(copy.is_copy);
    EXPECT_EQ(copy.request.assoc, 7u);
    EXPECT_EQ(copy.request.bytes, request);
  }
  EXPECT_EQ(rotation.picks, 0);
}

}  // namespace
