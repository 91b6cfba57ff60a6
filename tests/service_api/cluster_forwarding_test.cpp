// Cluster mode at the route level, over real HTTP on loopback: two instances' API servers
// (instances 1 and 2) and a peer that is down (instance 3). A downlink goes to the instance
// its id names, with the answer passed back unchanged; an id of no instance and a peer that
// is down are answered and counted; a forwarded request is never forwarded again. Control
// changes reach the peer, and a starting instance takes the peer's state.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "n2_transport/bstrlib.h"
#include "relay/amf_registry.h"
#include "relay/load_report.h"
#include "service_api/api_test_support.h"
#include "service_api/cluster_peers.h"
#include "service_api/cluster_state.h"
#include "service_api/control_forwarding.h"
#include "service_api/forwarding_pool.h"
#include "support/test_env.h"

namespace {

using api_test::http_answer;
using registry_type = amf_application::amf_registry;

const std::string base = "/nplugin-dr/v1";

// Stands in for the SCTP side: it reports each downlink as sent and keeps just the association id,
// so that a test can tell which instance made the send.
class recording_sender : public sctp::downlink_sender {
 public:
  int send_downlink(uint32_t assoc_id, uint16_t, tagbstring**) override {
    // The API server calls this on its own threads while the test reads the list through sent(),
    // so both hold the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(assoc_id);
    return 0;
  }
  std::vector<uint32_t> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }

 private:
  std::mutex mutex;
  std::vector<uint32_t> ids;
};

// The top 8 bits name the instance, the low 24 the association: id_of(2, 6) is 0x02000006.
// `number` has to stay below 1 << 24, or its high bits would be ORed into the instance.
uint32_t id_of(uint32_t instance, uint32_t number) { return (instance << 24) | number; }

// One instance: its registry, sender, peers, control forwarding and API server.
class instance_api {
 public:
  // Builds the peers, then the control forwarding on top of them, then the server that is handed
  // pointers to both. It returns only once the port accepts connections, so a test's first request
  // is not refused for coming too early.
  instance_api(uint32_t instance, uint16_t port, std::vector<config::cluster_peer_s> peer_list)
      : port_(port) {
    config::cluster_cfg_s cfg;
    cfg.present = true;
    cfg.instance = instance;
    cfg.peers = std::move(peer_list);
    // The cluster counters are this instance's own, so the tests can tell what a forwarded from
    // what b did. The API and relay counters below come from test_env for both.
    peers = std::make_unique<cluster_peers>(cfg, counts, std::chrono::milliseconds(2000));
    control = std::make_unique<control_forwarding>(*peers, control_forwarding::limits{8, 2, std::chrono::milliseconds(1)});
    plugin_api_objects objects(registry, test_env::api_counts(), test_env::relay_counts());
    objects.downlink = &sender;
    objects.limits = plugin_cfg.api;
    objects.load_reports = amf_application::load_report_settings_of(plugin_cfg);
    objects.cluster = peers.get();
    objects.control = control.get();
    objects.forwarders = &forwarders;
    server = std::make_unique<PLUGINApiServer>(Pistache::Address(api_test::server_host, Pistache::Port(port)), objects);
    server->init(2);
    // The thread stays in start() until the destructor calls shutdown() on `server`, so the copy
    // and the original have to act on the same endpoint. The lambda is mutable because its
    // captured copy would otherwise be const.
    thread = std::thread([copy = *server]() mutable { copy.start(); });
    if (!api_test::wait_until_accepting(port)) throw std::runtime_error("the API server does not accept connections");
  }
  // Shutdown comes before the join: the thread is still inside start(), and joining first would
  // wait for good.
  ~instance_api() {
    server->shutdown();
    thread.join();
  }
  // The request is raw text so that a header can be slipped in. `extra_header` is pasted between
  // Host and Content-Length as it stands, so it must be empty or end with its own CRLF.
  http_answer put(uint32_t assoc_id, const std::string& body, const std::string& extra_header = "") {
    const std::string path = base + "/" + std::to_string(assoc_id) + "/1";
    return api_test::send_raw(port_, "PUT " + path + " HTTP/1.1\r\nHost: relay\r\n" + extra_header +
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  uint16_t port() const { return port_; }

  // Members are destroyed in reverse order of declaration, so the server goes before the objects
  // it was given pointers to, and `control` before the peers it was built on. Keep that order when
  // adding a member.
  registry_type registry;
  recording_sender sender;
  cluster_counters counts;
  std::unique_ptr<cluster_peers> peers;
  std::unique_ptr<control_forwarding> control;
  forwarding_pool forwarders{2, 16};

 private:
  uint16_t port_;
  std::unique_ptr<PLUGINApiServer> server;
  std::thread thread;
};

config::cluster_peer_s peer(uint32_t instance, uint16_t port) { return {instance, api_test::server_host, port}; }

class ClusterForwarding : public testing::Test {
 protected:
  // Both ports are picked before either instance exists, because each lists the other's. Nothing
  // has bound port_a yet, so free_port() may hand it out again, hence the retry.
  void SetUp() override {
    const uint16_t port_a = api_test::free_port();
    uint16_t port_b = api_test::free_port();
    while (port_b == port_a) port_b = api_test::free_port();
    down_port = api_test::free_port();  // nothing listens there
    // b lists only instance 1, while a lists 2 and 3, so an exchange with the down peer can only
    // start at a.
    b = std::make_unique<instance_api>(2, port_b, std::vector<config::cluster_peer_s>{peer(1, port_a)});
    a = std::make_unique<instance_api>(1, port_a, std::vector<config::cluster_peer_s>{peer(2, port_b), peer(3, down_port)});
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }
  std::unique_ptr<instance_api> a, b;
  uint16_t down_port = 0;
};

// Every request enters through a. The last row names instance 2 but carries the forwarded header,
// so a makes the send itself and b sees nothing.
TEST_F(ClusterForwarding, SendsEachDownlinkToTheInstanceItsIdNamesAndPassesTheAnswerBack) {
  const std::string good = R"({"n2_data":"0a0b"})";
  // The 0 at position 0 is a valid digit and the x is not, which gives the position 1 in the
  // expected refusal.
  const std::string not_hex = R"({"n2_data":"0x"})";
  struct route_case {
    const char* what;
    uint32_t assoc_id;
    std::string body;
    std::string header;
    int status;
    std::string answer;     // "" : not checked
    bool sent_by_a, sent_by_b;
  } const cases[] = {
      {"own", id_of(1, 5), good, "", 200, "n2 receive \n", true, false},
      {"peer", id_of(2, 6), good, "", 200, "n2 receive \n", false, true},
      {"the peer's refusal, unchanged", id_of(2, 7), not_hex, "", 400,
       "n2_data holds a character that is not a hexadecimal digit at position 1", false, false},
      {"unknown instance", id_of(9, 8), good, "", 404, "no instance 9 in the cluster\n", false, false},
      {"peer down", id_of(3, 9), good, "", 503, "instance 3 holding the association does not answer\n", false, false},
      {"forwarded already: never again", id_of(2, 10), good, "X-Plugin-Forwarded: 2\r\n", 200, "n2 receive \n", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The senders keep their lists from row to row, so a row is judged by how much each list grew.
    const std::size_t before_a = a->sender.sent().size(), before_b = b->sender.sent().size();
    const http_answer answer = a->put(c.assoc_id, c.body, c.header);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    const auto sent_a = a->sender.sent(), sent_b = b->sender.sent();
    EXPECT_EQ(sent_a.size() - before_a, c.sent_by_a ? 1u : 0u);
    EXPECT_EQ(sent_b.size() - before_b, c.sent_by_b ? 1u : 0u);
    // The expectation above does not stop the test, so the size is checked again before back(),
    // which must not be called on an empty vector.
    if (c.sent_by_a && sent_a.size() > before_a) {
      EXPECT_EQ(sent_a.back(), c.assoc_id);
    }
    if (c.sent_by_b && sent_b.size() > before_b) {
      EXPECT_EQ(sent_b.back(), c.assoc_id);
    }
  }
  // Two rows count as forwarded: the plain one and the one b refused with 400, since a refusal is
  // still an answer from the peer. The row with the forwarded header adds nothing.
  EXPECT_EQ(a->counts.downlinks_forwarded.at({"2"}).value(), 2u);
  EXPECT_EQ(a->counts.downlink_forward_failed.at({"9"}).value(), 1u);
  EXPECT_EQ(a->counts.downlink_forward_failed.at({"3"}).value(), 1u);
  EXPECT_EQ(a->counts.peer_reachable.at(2).value(), 1);
  EXPECT_EQ(a->counts.peer_reachable.at(3).value(), 0);
  EXPECT_EQ(b->counts.downlinks_forwarded.at({"1"}).value(), 0u);
}

TEST_F(ClusterForwarding, ControlChangesReachThePeerOnceAndADownPeerIsCounted) {
  const http_answer listed = api_test::request(a->port(), "POST", base + "/create/AmfIpList",
                                               R"([{"ip":"127.0.0.7"},{"ip":"127.0.0.8"}])");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(api_test::request(a->port(), "GET", base + "/modify/AMFIP/127.0.0.9/9090").status, 200);
  // The report carries the address of slot 0, so its queue length of 4 is looked for in msg_len[0]
  // below.
  const http_answer reported = api_test::request(
      a->port(), "POST", base + "/1/algorithm/omf",
      "{\"n2_data\":\"\",\"ip_address\":\"" + plugin_cfg.omf_slot_address[0] +
          "\",\"current_message_queue_len\":4,\"capability\":0.5}");
  EXPECT_EQ(reported.status, 200);

  const std::vector<std::string> list = {"127.0.0.7", "127.0.0.8"};
  // a answers before its changes have necessarily reached the peers, so b's registry is read only
  // once nothing is pending.
  EXPECT_TRUE(test_env::wait_until([&] { return a->control->pending() == 0; }));
  EXPECT_EQ(b->registry.amf_ip_list_copy(), list);
  EXPECT_EQ(b->registry.TEST_current_amf(), (std::pair<std::string, uint32_t>{"127.0.0.9", 9090}));
  EXPECT_EQ(b->registry.control_state().msg_len[0], 4);
  EXPECT_EQ(b->registry.control_state().msg_len, a->registry.control_state().msg_len);
  EXPECT_EQ(b->registry.control_state().isall, a->registry.control_state().isall);
  // One for each of the three changes: the list, the current AMF and the load report. The down
  // peer fails the same three.
  EXPECT_EQ(a->counts.control_forwarded.at({"2"}).value(), 3u);
  EXPECT_EQ(a->counts.control_forward_failed.at({"3"}).value(), 3u);
  // The peer applied them without sending them on.
  EXPECT_TRUE(test_env::wait_until([&] { return b->control->pending() == 0; }));
  // Read after b's own queue is empty, so a change still waiting there cannot pass for one that
  // was not sent on.
  EXPECT_EQ(b->counts.control_forwarded.at({"1"}).value(), 0u);
}

TEST_F(ClusterForwarding, AStartingInstanceTakesAPeersStateAndKeepsItsOwnWhenNoneAnswers) {
  a->registry.replace_amf_ip_list({"127.0.0.21", "127.0.0.22"});
  a->registry.set_current_amf("127.0.0.23", 8282);

  config::cluster_cfg_s starting;
  starting.present = true;
  starting.instance = 4;
  // The down peer is listed ahead of the live one, so a fetch that goes down the list has to get
  // past a failure to succeed.
  starting.peers = {peer(3, down_port), peer(1, a->port())};
  cluster_counters counts;
  cluster_peers peers(starting, counts, std::chrono::milliseconds(2000));
  registry_type fresh;
  // This address must be gone after the fetch: the peer's list replaces the local one and is not
  // added to it.
  fresh.replace_amf_ip_list({"127.0.0.99"});
  ASSERT_TRUE(fetch_control_state(peers, fresh));
  EXPECT_EQ(fresh.amf_ip_list_copy(), (std::vector<std::string>{"127.0.0.21", "127.0.0.22"}));
  EXPECT_EQ(fresh.TEST_current_amf().first, "127.0.0.23");

  starting.peers = {peer(3, down_port)};
  cluster_peers none_up(starting, counts, std::chrono::milliseconds(2000));
  registry_type configured;
  configured.replace_amf_ip_list({"127.0.0.99"});
  EXPECT_FALSE(fetch_control_state(none_up, configured));
  EXPECT_EQ(configured.amf_ip_list_copy(), std::vector<std::string>{"127.0.0.99"});
}

}  // namespace
