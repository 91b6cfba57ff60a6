/*
 * Drives the picker that joins per-UE routing with the engine's rotation, calling it in the
 * engine's own steps: order_of for the queue key, choose for an AMF, exchanged for what came of
 * it. The fixture stands in for the engine: it builds the routes, says which AMFs have room and
 * collects the copies handed off. Routing and rotation are built afresh in each test, but the
 * registry they pick from is shared, so the fixture swaps its AMF list and puts the old one back.
 */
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

build::bytes ng_setup_request() { return build::from_hex(test_env::read_file(test_env::data_path("ngsetup_request.hex"))); }

class RoutingPicker : public testing::Test {
 protected:
  // The replace call returns the list it displaced; keeping it lets TearDown restore the registry
  // for tests that run later in the same process.
  void SetUp() override { before = registry.replace_amf_ip_list({amf_a, amf_b, amf_c}); }
  void TearDown() override { registry.replace_amf_ip_list(before); }

  // The route points into message and does not copy it, so the caller keeps message alive as long
  // as the route: pass a named buffer, not a temporary.
  uplink_route route_of(uint32_t assoc, uint16_t stream, const build::bytes& message) {
    uplink_route route;
    route.counter = ++counter;
    route.assoc_id = assoc;
    route.stream = stream;
    route.bytes = message.data();
    route.length = static_cast<int32_t>(message.size());
    return route;
  }

  // The engine's question for one message, as it asks it when an exchange can start.
  choice_verdict choose(amf_picker& picker, const uplink_route& route, amf_choice& choice,
                        std::string* waits_for = nullptr) {
    // The context is new for each call, so a waits_for left by an earlier wait cannot show up in
    // this one. has_room looks at full when asked, so a test changes the room just by assigning
    // full.
    choice_context context;
    context.has_room = [this](const std::string& amf) { return full.count(amf) == 0; };
    context.now = std::chrono::steady_clock::now();
    const choice_verdict verdict = picker.choose(route, context, choice);
    if (waits_for != nullptr) *waits_for = context.waits_for;
    return verdict;
  }

  std::vector<std::string> before;
  int64_t counter = 0;
  std::set<std::string> full;  // AMFs without room
  std::vector<replay_request> copies;
};

TEST_F(RoutingPicker, UesAreOrderedPerUeAndFollowTheRoutingNonUeMessagesTheEngineRotation) {
  relay_counters counts;
  ue_routing routing(ue_routing_settings{false, 100, std::chrono::seconds(60)}, counts, [](const replay_request&) {});
  rotation_picker rotation(nullptr, registry);
  ue_routing_picker picker(routing, rotation);

  // UE messages queue per UE of their association, the others per association and stream.
  const build::bytes initial = build::initial_ue_message(5), later = build::uplink_nas_transport(9, 5);
  // Streams 3 and 7 give the same key for RAN id 5, so one UE's messages stay in order across
  // streams. The last field keeps UE 5 apart from stream 5: {1, 5, true} is not {1, 5, false}.
  EXPECT_EQ(picker.order_of(route_of(1, 3, initial)), (order_key{1, 5, true}));
  EXPECT_EQ(picker.order_of(route_of(1, 7, later)), (order_key{1, 5, true}));
  EXPECT_EQ(picker.order_of(route_of(2, 7, later)), (order_key{2, 5, true}));
  const build::bytes setup = ng_setup_request(), unreadable = {0x00, 0x0f};
  EXPECT_EQ(picker.order_of(route_of(1, 0, setup)), (order_key{1, 0, false}));
  EXPECT_EQ(picker.order_of(route_of(1, 4, unreadable)), (order_key{1, 4, false}));

  // A new UE goes by the routing's choice; refused, it goes on to the next AMF and stays there.
  const uplink_route first = route_of(1, 3, initial);
  amf_choice choice;
  ASSERT_EQ(choose(picker, first, choice), choice_verdict::go);
  EXPECT_EQ(choice.address, amf_a);
  // True asks the caller to try another AMF. The caller itself adds the refusing AMF to refused_by
  // and passes the same choice again, which is how the second choose gets past A to B.
  EXPECT_TRUE(picker.exchanged(first, choice, exchange_outcome::refused, 0)) << "nothing was sent";
  choice.refused_by.push_back(amf_a);
  ASSERT_EQ(choose(picker, first, choice), choice_verdict::go);
  EXPECT_EQ(choice.address, amf_b);
  EXPECT_FALSE(picker.exchanged(first, choice, exchange_outcome::answered, 200));

  // A fresh choice carries no refusals, so only the binding made by the first message can lead to
  // B here.
  amf_choice bound;
  const uplink_route next = route_of(1, 7, later);
  ASSERT_EQ(choose(picker, next, bound), choice_verdict::go);
  EXPECT_EQ(bound.address, amf_b);
  EXPECT_FALSE(picker.exchanged(next, bound, exchange_outcome::timed_out, 0)) << "it went out: never resent";

  // Without room at its AMF, a bound UE waits for that AMF; a new UE takes another with room.
  full = {amf_b};
  std::string waits_for;
  amf_choice waiting;
  EXPECT_EQ(choose(picker, route_of(1, 7, later), waiting, &waits_for), choice_verdict::wait);
  EXPECT_EQ(waits_for, amf_b);
  // Four new UEs over three AMFs: an even spread that ignored room would hit B at least once.
  for (uint32_t ran = 20; ran < 24; ++ran) {
    amf_choice fresh;
    const build::bytes message = build::initial_ue_message(ran);
    ASSERT_EQ(choose(picker, route_of(2, 1, message), fresh), choice_verdict::go);
    EXPECT_NE(fresh.address, amf_b);
  }
  full = {amf_a, amf_b, amf_c};
  amf_choice none_free;
  const build::bytes another = build::initial_ue_message(30);
  EXPECT_EQ(choose(picker, route_of(2, 1, another), none_free, &waits_for), choice_verdict::wait);
  EXPECT_EQ(waits_for, "");
  full.clear();

  // Non-UE messages take the engine's rotation, as it advances with the messages that go out.
  std::vector<std::string> rotated;
  // The fourth message shows the wrap back to A. Nothing calls exchanged here, so choose alone has
  // to move the rotation on.
  for (int i = 0; i < 4; ++i) {
    amf_choice c;
    ASSERT_EQ(choose(picker, route_of(3, 0, unreadable), c), choice_verdict::go);
    rotated.push_back(c.address);
  }
  EXPECT_EQ(rotated, (std::vector<std::string>{amf_a, amf_b, amf_c, amf_a}));
}

TEST_F(RoutingPicker, AMessageForEveryAmfGoesAsCopiesBesideTheEngine) {
  relay_counters counts;
  // With true, non-UE messages go to every AMF.
  ue_routing routing(ue_routing_settings{true, 100, std::chrono::seconds(60)}, counts,
                     [this](const replay_request& r) { copies.push_back(r); });
  rotation_picker rotation(nullptr, registry);
  ue_routing_picker picker(routing, rotation);

  const build::bytes request = ng_setup_request();
  full = {amf_a, amf_b, amf_c};  // the copies do not wait for the engine's room
  amf_choice choice;
  // handed_off leaves the engine no exchange to run for this message; the copies have already
  // reached the callback when choose returns.
  ASSERT_EQ(choose(picker, route_of(7, 0, request), choice), choice_verdict::handed_off);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].amf, amf_a);
  EXPECT_EQ(copies[1].amf, amf_b);
  EXPECT_EQ(copies[2].amf, amf_c);
  for (const replay_request& copy : copies) {
    EXPECT_TRUE(copy.is_copy);
    EXPECT_EQ(copy.request.assoc, 7u);
    EXPECT_EQ(copy.request.bytes, request);
  }
}

}  // namespace
