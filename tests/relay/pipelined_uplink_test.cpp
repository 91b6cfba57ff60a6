// The pipelined uplink fed directly, without SCTP: order per association and stream with
// nothing lost or sent twice, the rotation taken in read order, the way round a refused AMF,
// an AMF that never answers holding only its own streams (and over HTTP/2 its kept connection
// taking its next messages), and back-pressure per association.
// These run under ThreadSanitizer as well.

#include "relay/pipelined_uplink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "amf_http_server.h"
#include "ngap_messages.h"
#include "relay/amf_registry.h"
#include "relay/sharded_uplink.h"
#include "relay/ue_routing_picker.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace {

using amf_application::pipelined_uplink;

// One request as an AMF took it, in the order of every AMF together.
struct arrival {
  std::string amf;
  std::string version;  // of HTTP
  uint32_t assoc_id = 0;
  uint16_t stream = 0;
  uint32_t sequence = 0;
  bool refused = false;  // turned away unprocessed by the AMF's HTTP/2 layer
};

// A message carries its association, stream and per-stream sequence number in its bytes.
std::vector<uint8_t> message_bytes(uint32_t assoc_id, uint16_t stream, uint32_t sequence) {
  return {static_cast<uint8_t>(assoc_id), static_cast<uint8_t>(stream), static_cast<uint8_t>(sequence >> 8),
          static_cast<uint8_t>(sequence)};
}

bool parse_arrival(const std::string& amf, const amf_sim::http_request& request, arrival& out) {
  unsigned assoc_id = 0, stream = 0, a = 0, s = 0, hi = 0, lo = 0;
  if (std::sscanf(request.target.c_str(), "/namf-comm/v1/plugin_n2/%u/%u", &assoc_id, &stream) != 2) return false;
  if (std::sscanf(request.body.c_str(), "{\"n2_data\":\"%2x%2x%2x%2x\"}", &a, &s, &hi, &lo) != 4) return false;
  if (a != (assoc_id & 0xff) || s != (stream & 0xff)) return false;
  out = {amf, request.version, assoc_id, static_cast<uint16_t>(stream), hi << 8 | lo, request.refused};
  return true;
}

// A few AMF simulators on loopback addresses of this process's own, all on one free port
// (the uplink uses one port for every AMF), recording every request in one shared order.
class amf_pool {
 public:
  // Holds every answer until open() while closed.
  struct gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int waiting = 0;  // requests held at the gate
  };

  // `refusing`: the HTTP/2 refusal of each server by index (none when absent); `resets`: the
  // RST_STREAM frames each HTTP/2 connection takes before it ends (any number when absent).
  explicit amf_pool(int count, std::vector<int> silent = {}, bool http2 = false,
                    std::map<int, amf_sim::http2_refusal> refusing = {},
                    std::optional<amf_sim::http2_reset_limit> resets = std::nullopt) {
    for (int attempt = 0; attempt < 20 && servers.empty(); ++attempt) {
      if (!start_all(count, silent, http2, refusing, resets, attempt)) servers.clear();
    }
    EXPECT_EQ(static_cast<int>(servers.size()), count) << "cannot start the AMF simulators";
  }
  ~amf_pool() {
    open_gate();
    for (auto& server : servers) server->stop();
  }

  const std::string& address(int i) const { return addresses[i]; }
  // An address of the same block where nothing listens: connections are refused.
  std::string absent_address() const { return prefix + "250"; }
  uint16_t port() const { return servers.empty() ? 0 : servers[0]->port(); }

  std::vector<arrival> arrivals() {
    std::lock_guard<std::mutex> lock(mutex);
    return taken;
  }
  std::size_t arrival_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return taken.size();
  }
  int connections(int i) const { return servers[i]->connections_accepted(); }
  // AMF `i` goes down, closing every connection, and comes back on the same address and port.
  bool restart(int i, bool http2) {
    servers[i]->stop();
    servers[i] = std::make_unique<amf_sim::amf_http_server>(addresses[i], port());
    install_hooks(*servers[i], addresses[i]);
    servers[i]->set_http2(http2);
    return servers[i]->start() == 0;
  }
  int bad_requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return unreadable;
  }
  // The bodies that carried no test message (real NGAP, say), with the AMF they reached.
  std::vector<std::pair<std::string, std::string>> bodies() {
    std::lock_guard<std::mutex> lock(mutex);
    return other_bodies;
  }

  void close_gate() {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.open = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.open = true;
    held.changed.notify_all();
  }
  int held_at_gate() {
    std::lock_guard<std::mutex> lock(held.mutex);
    return held.waiting;
  }

 private:
  bool start_all(int count, const std::vector<int>& silent, bool http2,
                 const std::map<int, amf_sim::http2_refusal>& refusing,
                 const std::optional<amf_sim::http2_reset_limit>& resets, int attempt) {
    // A block of loopback addresses per process and attempt, so that parallel runs never meet.
    prefix = "127.8." + std::to_string((getpid() + attempt * 37) % 250 + 1) + ".";
    addresses.clear();
    uint16_t port = 0;
    for (int i = 0; i < count; ++i) {
      addresses.push_back(prefix + std::to_string(2 + i));
      auto server = std::make_unique<amf_sim::amf_http_server>(addresses.back(), port);
      const std::string name = addresses.back();
      install_hooks(*server, name);
      for (int s : silent) {
        if (s == i) server->set_silent(true);
      }
      server->set_http2(http2);
      server->set_http2_reset_limit(resets);
      auto refusal = refusing.find(i);
      if (refusal != refusing.end()) server->set_http2_refusal(refusal->second);
      if (server->start() != 0) return false;
      port = server->port();
      servers.push_back(std::move(server));
    }
    return true;
  }

  void install_hooks(amf_sim::amf_http_server& server, const std::string& name) {
    server.set_hooks(
        [this, name](const amf_sim::http_request& request) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            arrival a;
            if (parse_arrival(name, request, a)) {
              taken.push_back(a);
            } else {
              ++unreadable;
              other_bodies.emplace_back(name, request.body);
            }
          }
          std::unique_lock<std::mutex> lock(held.mutex);
          ++held.waiting;
          held.changed.wait(lock, [this] { return held.open; });
          --held.waiting;
        },
        nullptr);
  }

  std::string prefix;
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<amf_sim::amf_http_server>> servers;
  std::mutex mutex;
  std::vector<arrival> taken;
  int unreadable = 0;
  std::vector<std::pair<std::string, std::string>> other_bodies;
  gate held;
};

// Waits, at most 30 s, for `done`.
template <typename Condition>
bool eventually(Condition done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

// Pauses and resumes as the engine asks, in the order asked.
struct read_control {
  std::mutex mutex;
  std::vector<std::string> calls;  // "pause 7", "resume 7"
  amf_application::association_reads reads() {
    return {[this](uint32_t id) { record("pause " + std::to_string(id)); },
            [this](uint32_t id) { record("resume " + std::to_string(id)); }};
  }
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

class PipelinedUplink : public testing::Test {
 protected:
  void SetUp() override {
    set_rotation({}, -1);
    test_env::timestamps().reopen(test_env::private_folder() + "/pipelined.timestamps");
  }
  void TearDown() override {
    sharded.reset();
    shard_pickers.clear();
    engine.reset();
    picker.reset();
    ejection.reset();
    set_rotation({}, -1);
  }

  static void set_rotation(const std::vector<std::string>& addresses, int64_t counter) {
    amf_application::registry.TEST_set_rotation({addresses, counter});
  }

  // `down_seconds` 0: no AMF is ever ejected. Exchanges time out after `timeout_ms`.
  pipelined_uplink& start_engine(uint16_t port, uint32_t queue_limit = 4096, uint32_t connections = 8,
                                 uint32_t down_seconds = 5, bool http2 = false, long timeout_ms = 10000) {
    amf_application::pipelined_settings settings;
    settings.http2 = http2;
    settings.streams_per_amf = 16;
    settings.amf_port = port;
    settings.queue_limit = queue_limit;
    settings.connections_per_amf = connections;
    settings.exchange_timeout_ms = timeout_ms;
    amf_application::ejection_settings eject;
    eject.base_time = std::chrono::seconds(down_seconds);
    eject.max_time = std::chrono::seconds(std::max<uint32_t>(down_seconds, 1) * 10);
    ejection = std::make_unique<amf_application::amf_ejection>(eject);
    picker = std::make_unique<amf_application::rotation_picker>(ejection.get(), amf_application::registry);
    engine = std::make_unique<pipelined_uplink>(
        settings, test_env::uplink_links(), *picker, control.reads(),
        [this](const std::string& amf, amf_application::exchange_outcome outcome) {
          if (outcome == amf_application::exchange_outcome::answered) {
            ejection->answered(amf);
          } else if (amf_application::is_transport_failure(outcome)) {
            ejection->transport_failure(amf, amf_application::registry.amf_ip_list_copy());
          }
        });
    EXPECT_EQ(engine->start(), 0);
    return *engine;
  }

  // `count` engines behind one sharded uplink, each with its own rotation over the registry,
  // sharing one ejection that never ejects.
  amf_application::sharded_uplink& start_sharded(uint16_t port, std::size_t count, uint32_t connections) {
    amf_application::pipelined_settings settings;
    settings.amf_port = port;
    settings.connections_per_amf = connections;
    amf_application::ejection_settings never;
    never.base_time = std::chrono::milliseconds(0);
    ejection = std::make_unique<amf_application::amf_ejection>(never);
    std::vector<std::unique_ptr<pipelined_uplink>> engines;
    for (std::size_t i = 0; i < count; ++i) {
      shard_pickers.push_back(std::make_unique<amf_application::rotation_picker>(ejection.get(), amf_application::registry));
      engines.push_back(std::make_unique<pipelined_uplink>(
          settings, test_env::uplink_links(), *shard_pickers.back(), control.reads(),
          [this](const std::string& amf, amf_application::exchange_outcome outcome) {
            if (outcome == amf_application::exchange_outcome::answered) ejection->answered(amf);
          }));
    }
    sharded = std::make_unique<amf_application::sharded_uplink>(std::move(engines));
    EXPECT_EQ(sharded->start(), 0);
    return *sharded;
  }

  void send_sharded(uint32_t assoc_id, uint16_t stream, uint32_t sequence) {
    std::vector<uint8_t> bytes = message_bytes(assoc_id, stream, sequence);
    bstring message = blk2bstr(bytes.data(), static_cast<int32_t>(bytes.size()));
    sharded->handle_receive(message, assoc_id, stream, 8, 8);
    bdestroy(message);
  }

  void send(uint32_t assoc_id, uint16_t stream, uint32_t sequence) {
    std::vector<uint8_t> bytes = message_bytes(assoc_id, stream, sequence);
    bstring message = blk2bstr(bytes.data(), static_cast<int32_t>(bytes.size()));
    engine->handle_receive(message, assoc_id, stream, 8, 8);
    bdestroy(message);
  }

  read_control control;
  std::unique_ptr<amf_application::amf_ejection> ejection;
  std::unique_ptr<amf_application::rotation_picker> picker;
  std::unique_ptr<pipelined_uplink> engine;
  std::vector<std::unique_ptr<amf_application::rotation_picker>> shard_pickers;
  std::unique_ptr<amf_application::sharded_uplink> sharded;
};

// Per stream: sequence numbers strictly increasing, none twice.
void expect_order_per_stream(const std::vector<arrival>& arrivals) {
  std::map<std::pair<uint32_t, uint16_t>, int64_t> last;
  for (const arrival& a : arrivals) {
    auto key = std::make_pair(a.assoc_id, a.stream);
    auto at = last.find(key);
    if (at != last.end()) {
      EXPECT_GT(static_cast<int64_t>(a.sequence), at->second)
          << "association " << a.assoc_id << " stream " << a.stream << ": out of order or twice";
    }
    last[key] = a.sequence;
  }
}

}  // namespace

class PipelinedUplinkOverBoth : public PipelinedUplink, public testing::WithParamInterface<bool> {};

TEST_P(PipelinedUplinkOverBoth, KeepsOrderPerStreamAndTheRotationOfSendOrderOnFewConnections) {
  const bool http2 = GetParam();
  amf_pool amfs(3, {}, http2);
  set_rotation({amfs.address(0), amfs.address(1), amfs.address(2)}, -1);
  start_engine(amfs.port(), 4096, 4, 5, http2);
  testing::internal::CaptureStdout();

  // One stream: each message goes out once the one before was answered, so the rotation of
  // the messages that go out is exactly the list's.
  for (uint32_t sequence = 0; sequence < 12; ++sequence) send(9, 0, sequence);
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() >= 12 && engine->held() == 0; }));
  std::vector<arrival> arrivals = amfs.arrivals();
  ASSERT_EQ(arrivals.size(), 12u);
  for (const arrival& a : arrivals) EXPECT_EQ(a.amf, amfs.address(static_cast<int>(a.sequence % 3))) << a.sequence;

  // 8 associations x 8 streams, interleaved as a receiver would read them.
  const int associations = 8, streams = 8, per_stream = 40;
  for (uint32_t sequence = 0; sequence < per_stream; ++sequence) {
    for (uint32_t assoc_id = 1; assoc_id <= associations; ++assoc_id) {
      for (uint16_t stream = 0; stream < streams; ++stream) send(assoc_id, stream, sequence);
    }
  }
  const std::size_t total = 12 + associations * streams * per_stream;
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() >= total && engine->held() == 0; }));
  std::string out = testing::internal::GetCapturedStdout();

  arrivals = amfs.arrivals();
  EXPECT_EQ(arrivals.size(), total);
  EXPECT_EQ(amfs.bad_requests(), 0);
  expect_order_per_stream(arrivals);
  std::set<std::tuple<uint32_t, uint16_t, uint32_t>> seen;
  std::map<std::string, std::size_t> per_amf;
  for (const arrival& a : arrivals) {
    EXPECT_TRUE(seen.insert(std::make_tuple(a.assoc_id, a.stream, a.sequence)).second) << "sent twice";
    ++per_amf[a.amf];
  }
  // The rotation passes over an AMF only while it has no room: each has a fair share.
  for (int i = 0; i < 3; ++i) EXPECT_GT(per_amf[amfs.address(i)], total / 6) << amfs.address(i);
  // Kept-alive connections, at most the limit per AMF; one multiplexed one under HTTP/2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(amfs.connections(i), 1);
    EXPECT_LE(amfs.connections(i), http2 ? 1 : 4);
  }
  for (const arrival& a : arrivals) {
    EXPECT_EQ(a.version, http2 ? "HTTP/2" : "HTTP/1.1");
    if (a.version != (http2 ? "HTTP/2" : "HTTP/1.1")) break;
  }
  // Every message printed its two lines on the receiver's side.
  std::size_t printed = 0;
  for (std::size_t at = out.find("使用http发送到amf\nn1sm buffer: "); at != std::string::npos;
       at = out.find("使用http发送到amf\nn1sm buffer: ", at + 1)) {
    ++printed;
  }
  EXPECT_EQ(printed, total);
}

INSTANTIATE_TEST_SUITE_P(Http, PipelinedUplinkOverBoth, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Http2" : "Http1_1"; });

TEST_F(PipelinedUplink, WritesEveryLineOfTheSynchronousUplinkForEachMessage) {
  amf_pool amfs(1);
  set_rotation({amfs.address(0)}, -1);
  start_engine(amfs.port());
  std::size_t mark = test_env::log_mark();
  testing::internal::CaptureStdout();
  send(5, 1, 0x0a0b);
  ASSERT_TRUE(eventually([&] {
    return test_env::log_since(mark).find("sending successful when calling") != std::string::npos;
  }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "使用http发送到amf\nn1sm buffer: 05010a0b\n");
  const std::string url = "http://" + amfs.address(0) + ":" + std::to_string(amfs.port()) +
                          "/namf-comm/v1/plugin_n2/5/1";
  const std::vector<std::string> lines = {
      "[plugin_sbi] [debug] Begining at time ",
      "[plugin_sbi] [debug] index 0\n",
      "[plugin_sbi] [debug] receive n2 from gnb then Send N2 message to AMF\n",
      "[sctp   ] [debug] [Assoc ID 5] Sending buffer 0x",
      " of 4 bytes on stream 1,ngapmsg length 8 \n",
      "[plugin_sbi] [debug] Send N2 message to AMF , AMF URL " + url + "\n",
      "[plugin_sbi] [debug] Send N2 message to AMF , msg body: \n {\"n2_data\":\"05010a0b\"}\n",
      "[plugin_sbi] [debug] Send NGAP message to AMF, response from AMF, HTTP Code: 200\n",
      "[plugin_sbi] [info ] sending successful when calling " + url + "\n",
  };
  std::string log = test_env::log_since(mark);
  std::size_t from = 0;
  for (const std::string& line : lines) {
    std::size_t at = log.find(line, from);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: \"" << line << "\" in:\n" << log;
    from = at + line.size();
  }
  EXPECT_EQ(test_env::read_file(test_env::private_folder() + "/pipelined.timestamps").rfind("time_stamp\t", 0), 0u);
}

TEST_F(PipelinedUplink, SendsWhatARefusedAmfWouldHaveHadToTheNextOneOnly) {
  amf_pool amfs(2);
  const std::string absent = amfs.absent_address();
  testing::internal::CaptureStdout();

  // Refused, then the next AMF of the list; the refused one is passed over from then on.
  set_rotation({amfs.address(0), absent, amfs.address(1)}, -1);
  start_engine(amfs.port());
  std::size_t mark = test_env::log_mark();
  for (uint32_t sequence = 0; sequence < 30; ++sequence) send(1, static_cast<uint16_t>(sequence % 3), sequence);
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() >= 30 && engine->waiting() + engine->in_flight() == 0; }));
  std::vector<arrival> arrivals = amfs.arrivals();
  EXPECT_EQ(arrivals.size(), 30u);
  expect_order_per_stream(arrivals);
  std::string log = test_env::log_since(mark);
  const std::string refused_url = "http://" + absent + ":" + std::to_string(amfs.port()) + "/namf-comm/v1/plugin_n2/1/1";
  EXPECT_NE(log.find("[info ] Cannot connect when calling " + refused_url), std::string::npos) << log;
  EXPECT_EQ(log.find("No AMF took"), std::string::npos);
  // Message 1 was read for the refused AMF and went to the next one: its order is kept.
  int to_next = 0;
  for (const arrival& a : arrivals) to_next += a.amf == amfs.address(1) ? 1 : 0;
  EXPECT_GT(to_next, 10);

  // When no AMF takes it, the message is dropped with its status lines and an error line.
  engine.reset();
  set_rotation({absent, amfs.absent_address().substr(0, absent.size() - 1) + "1"}, -1);
  start_engine(amfs.port(), 4096, 8, 0);
  mark = test_env::log_mark();
  send(2, 0, 0);
  ASSERT_TRUE(eventually([&] { return test_env::log_since(mark).find("No AMF took") != std::string::npos; }));
  log = test_env::log_since(mark);
  EXPECT_NE(log.find("[debug] Send NGAP message to AMF, response from AMF, HTTP Code: 0\n"), std::string::npos);
  EXPECT_NE(log.find("[info ] Cannot get response when calling "), std::string::npos);
  EXPECT_NE(log.find("[error] No AMF took the uplink message of association 2, stream 0: dropped\n"),
            std::string::npos);
  testing::internal::GetCapturedStdout();
}

// The messages that arrived at `amf`.
std::size_t count_at(const std::vector<arrival>& arrivals, const std::string& amf) {
  std::size_t n = 0;
  for (const arrival& a : arrivals) n += a.amf == amf ? 1 : 0;
  return n;
}

// An AMF that accepts and never answers takes a message only when it has room, holds only the
// streams of the messages it took, and is ejected after its time-outs: from then on every
// message goes to the AMF that answers, and none is sent twice.
TEST_P(PipelinedUplinkOverBoth, ASilentAmfIsEjectedAfterItsTimeOutsAndHoldsOnlyWhatItTook) {
  const bool http2 = GetParam();
  amf_pool amfs(2, {0}, http2);  // the first never answers
  const std::string silent = amfs.address(0), live = amfs.address(1);
  set_rotation({silent, live}, -1);
  start_engine(amfs.port(), 4096, 8, 60, http2, 400);
  std::size_t mark = test_env::log_mark();
  const uint32_t rounds = 10;
  for (uint32_t sequence = 0; sequence < rounds; ++sequence) {
    for (uint16_t stream = 0; stream < 4; ++stream) send(3, stream, sequence);
  }
  EXPECT_TRUE(eventually([&] { return engine->oldest_held_seconds() > 0; }));
  // Every message has its outcome: answered at the live AMF or timed out at the silent one,
  // out of their hand-over order; none is held any more, nor counted as held.
  EXPECT_TRUE(eventually([&] { return engine->held() == 0; }));
  EXPECT_EQ(engine->oldest_held_seconds(), 0.0);
  std::vector<arrival> arrivals = amfs.arrivals();
  const std::size_t lost = count_at(arrivals, silent);
  EXPECT_EQ(arrivals.size(), 4 * rounds);
  expect_order_per_stream(arrivals);
  // At most one per stream before the first time-outs, and the few that went out while the
  // failures were being counted (the threshold is 3).
  EXPECT_GE(lost, 1u);
  EXPECT_LE(lost, 4u + 2u);
  EXPECT_NE(test_env::log_since(mark).find("AMF " + silent + " is ejected for "), std::string::npos);

  // Ejected: the next messages all go to the live AMF, at once.
  for (uint32_t sequence = rounds; sequence < 2 * rounds; ++sequence) {
    for (uint16_t stream = 0; stream < 4; ++stream) send(3, stream, sequence);
  }
  EXPECT_TRUE(eventually([&] { return engine->held() == 0; }));
  arrivals = amfs.arrivals();
  EXPECT_EQ(count_at(arrivals, silent), lost);
  EXPECT_EQ(arrivals.size(), 8 * rounds);
  expect_order_per_stream(arrivals);
}

// An AMF that goes down closes every connection the engine kept; libcurl closes its ends and
// the engine's event set lets them go. Once the AMF is back, the next messages reach it on new
// connections, in order, none lost or sent twice.
TEST_P(PipelinedUplinkOverBoth, AnAmfThatClosedItsConnectionsTakesTheNextMessagesOnNewOnes) {
  const bool http2 = GetParam();
  amf_pool amfs(1, {}, http2);
  set_rotation({amfs.address(0)}, -1);
  start_engine(amfs.port(), 4096, 4, 0, http2, 10000);
  testing::internal::CaptureStdout();
  const uint32_t rounds = 5;
  for (int life = 0; life < 3; ++life) {
    for (uint32_t sequence = life * rounds; sequence < (life + 1) * rounds; ++sequence) {
      for (uint16_t stream = 0; stream < 4; ++stream) send(6, stream, sequence);
    }
    ASSERT_TRUE(test_env::wait_until([&] { return engine->held() == 0; }, std::chrono::seconds(30)));
    ASSERT_EQ(amfs.arrival_count(), (life + 1) * rounds * 4u);
    ASSERT_TRUE(amfs.restart(0, http2));
  }
  testing::internal::GetCapturedStdout();
  expect_order_per_stream(amfs.arrivals());
}

// Exchanges that start at different times each end at their own time-out, with nothing else
// going on to wake the engine: its timer follows libcurl's earliest time-out as it moves.
TEST_F(PipelinedUplink, EachExchangeWithASilentAmfEndsAtItsOwnTimeOut) {
  amf_pool amfs(1, {0});
  set_rotation({amfs.address(0)}, -1);
  start_engine(amfs.port(), 4096, 8, 0, false, 300);  // no ejection
  std::size_t mark = test_env::log_mark();
  testing::internal::CaptureStdout();
  for (uint16_t stream = 0; stream < 3; ++stream) {
    send(7, stream, 0);
    ASSERT_TRUE(test_env::wait_until([&] { return amfs.arrival_count() == stream + 1u; }));
  }
  EXPECT_TRUE(test_env::wait_until([&] { return engine->held() == 0; }));
  testing::internal::GetCapturedStdout();
  const std::string log = test_env::log_since(mark);
  std::size_t lines = 0;
  for (std::size_t at = log.find("Cannot get response when calling"); at != std::string::npos;
       at = log.find("Cannot get response when calling", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_EQ(amfs.arrival_count(), 3u);

  // None held, then one again: the oldest held message is counted from none to it.
  EXPECT_EQ(engine->oldest_held_seconds(), 0.0);
  send(7, 0, 1);
  EXPECT_TRUE(test_env::wait_until([&] { return engine->oldest_held_seconds() > 0; }));
  EXPECT_TRUE(test_env::wait_until([&] { return engine->held() == 0; }));
}

// A list change takes effect for every message that waits: a removed AMF gets nothing more,
// and only the exchanges it already had wait for their time-out.
TEST_F(PipelinedUplink, AnAmfRemovedFromTheListGetsNothingMore) {
  amf_pool amfs(2, {0});
  const std::string silent = amfs.address(0), live = amfs.address(1);
  set_rotation({silent, live}, -1);
  start_engine(amfs.port(), 4096, 8, 0, false, 60000);  // no ejection, no time-out in this test
  testing::internal::CaptureStdout();
  for (uint32_t sequence = 0; sequence < 5; ++sequence) {
    for (uint16_t stream = 0; stream < 4; ++stream) send(4, stream, sequence);
  }
  // The silent AMF takes no more than an AMF that has not answered yet may have at once (3):
  // those streams wait behind it, the fourth goes on at the live one to its last message
  // (between two of its exchanges the counts alone would look settled too).
  auto free_stream_done = [&] {
    const std::vector<arrival> now = amfs.arrivals();
    std::set<uint16_t> held_streams;
    for (const arrival& a : now) {
      if (a.amf == silent) held_streams.insert(a.stream);
    }
    if (held_streams.size() != 3) return false;
    std::size_t free_at_live = 0;
    for (const arrival& a : now) free_at_live += a.amf == live && held_streams.count(a.stream) == 0 ? 1 : 0;
    return free_at_live == 5;
  };
  EXPECT_TRUE(eventually([&] {
    return free_stream_done() && engine->in_flight() == 3 &&
           engine->held() + static_cast<int64_t>(amfs.arrival_count()) - 3 == 20;
  }));
  const std::size_t before = amfs.arrival_count();

  set_rotation({live}, -1);
  for (uint32_t sequence = 0; sequence < 10; ++sequence) send(5, 0, sequence);
  EXPECT_TRUE(eventually([&] {
    return amfs.arrival_count() >= before + 10 && engine->held() == 23 - static_cast<int64_t>(before);
  }));
  const std::vector<arrival> arrivals = amfs.arrivals();
  EXPECT_EQ(count_at(arrivals, silent), 3u) << "nothing after the removal";
  EXPECT_EQ(engine->in_flight(), 3);
  EXPECT_EQ(engine->waiting(), 4 * 5 - static_cast<int64_t>(before));
  expect_order_per_stream(arrivals);

  // What the relay still holds as it ends is counted in the uplink's last line.
  std::size_t mark = test_env::log_mark();
  engine->log_held_at_exit();
  EXPECT_NE(test_env::log_since(mark).find("[info ] Exit with " + std::to_string(engine->held()) +
                                           " uplink messages held, not forwarded: " +
                                           std::to_string(engine->waiting()) + " waiting, 3 sent without an answer\n"),
            std::string::npos)
      << test_env::log_since(mark);
  testing::internal::GetCapturedStdout();
}

// In the pool mode order is kept per UE: a UE whose AMF has gone silent holds only its own
// messages, not the other UEs of its stream.
TEST_F(PipelinedUplink, WithUeRoutingAUeOfASilentAmfHoldsOnlyItsOwnMessages) {
  namespace build = amf_sim::ngap_messages;
  amf_pool amfs(2, {0});
  const std::string silent = amfs.address(0), live = amfs.address(1);
  set_rotation({silent, live}, -1);
  amf_application::ue_routing_settings routing_settings;
  routing_settings.non_ue_to_all = false;
  amf_application::ue_routing routing(routing_settings, test_env::relay_counts(), [](const amf_application::replay_request&) {});
  amf_application::rotation_picker rotation(nullptr, amf_application::registry);
  amf_application::ue_routing_picker by_ue(routing, rotation);
  amf_application::pipelined_settings settings;
  settings.amf_port = amfs.port();
  settings.exchange_timeout_ms = 60000;
  pipelined_uplink uplink(settings, test_env::uplink_links(), by_ue, amf_application::association_reads{});
  ASSERT_EQ(uplink.start(), 0);

  // UE 1 is bound to the silent AMF, UE 2 to the live one (as their AMFs' downlinks taught).
  const build::bytes to_silent = build::downlink_nas_transport(101, 1), to_live = build::downlink_nas_transport(102, 2);
  routing.downlink(3, to_silent.data(), to_silent.size(), silent, {silent, live});
  routing.downlink(3, to_live.data(), to_live.size(), live, {silent, live});
  testing::internal::CaptureStdout();
  const build::bytes ue_1 = build::uplink_nas_transport(101, 1), ue_2 = build::uplink_nas_transport(102, 2);
  for (int i = 0; i < 5; ++i) {
    for (const build::bytes* m : {&ue_1, &ue_2}) {  // both UEs on one stream, interleaved
      bstring message = blk2bstr(m->data(), static_cast<int32_t>(m->size()));
      uplink.handle_receive(message, 3, 1, 2, 2);
      bdestroy(message);
    }
  }
  EXPECT_TRUE(eventually([&] { return amfs.bad_requests() == 6 && uplink.in_flight() == 1 && uplink.waiting() == 4; }));
  testing::internal::GetCapturedStdout();
  std::map<std::string, std::vector<std::string>> reached;
  for (const auto& [amf, body] : amfs.bodies()) reached[amf].push_back(body);
  EXPECT_EQ(reached[live], std::vector<std::string>(5, "{\"n2_data\":\"" + build::to_hex(ue_2) + "\"}"));
  EXPECT_EQ(reached[silent], std::vector<std::string>(1, "{\"n2_data\":\"" + build::to_hex(ue_1) + "\"}"));
  EXPECT_GT(uplink.oldest_held_seconds(), 0.0);
}

TEST_F(PipelinedUplink, PausesTheReadsOfAFullAssociationOnlyAndResumesThemWhenItDrains) {
  amf_pool amfs(1);
  set_rotation({amfs.address(0)}, -1);
  start_engine(amfs.port(), 8, 2);
  testing::internal::CaptureStdout();
  amfs.close_gate();

  // Association 7 fills its room while the AMF holds every answer; association 9 stays below.
  for (uint32_t sequence = 0; sequence < 2; ++sequence) {
    for (uint16_t stream = 0; stream < 4; ++stream) send(7, stream, sequence);
  }
  for (uint16_t stream = 0; stream < 4; ++stream) send(9, stream, 0);
  EXPECT_EQ(control.taken(), std::vector<std::string>{"pause 7"});
  EXPECT_TRUE(eventually([&] { return amfs.held_at_gate() >= 1; }));
  EXPECT_EQ(control.taken(), std::vector<std::string>{"pause 7"});

  amfs.open_gate();
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() >= 12 && engine->waiting() + engine->in_flight() == 0; }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(control.taken(), (std::vector<std::string>{"pause 7", "resume 7"}));
  std::vector<arrival> arrivals = amfs.arrivals();
  EXPECT_EQ(arrivals.size(), 12u);
  expect_order_per_stream(arrivals);
}

// A stream with a long queue (say, one a silent AMF held until its time-out) takes its turn
// with the others: it does not keep a freed connection until it has drained.
TEST_F(PipelinedUplink, AStreamsBacklogTakesTurnsWithTheStreamsThatWaitedBeforeIt) {
  amf_pool amfs(1);
  set_rotation({amfs.address(0)}, -1);
  start_engine(amfs.port(), 4096, 1);
  testing::internal::CaptureStdout();
  amfs.close_gate();
  for (uint32_t sequence = 0; sequence < 10; ++sequence) send(1, 0, sequence);
  send(2, 0, 0);
  send(3, 0, 0);
  EXPECT_TRUE(eventually([&] { return amfs.held_at_gate() >= 1 && engine->waiting() >= 2; }));
  amfs.open_gate();
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() >= 12 && engine->held() == 0; }));
  testing::internal::GetCapturedStdout();

  std::vector<arrival> arrivals = amfs.arrivals();
  ASSERT_EQ(arrivals.size(), 12u);
  EXPECT_EQ(arrivals[0].assoc_id, 1u);
  EXPECT_EQ(arrivals[1].assoc_id, 2u) << "the backlog of association 1 went first";
  EXPECT_EQ(arrivals[2].assoc_id, 3u);
  expect_order_per_stream(arrivals);
}

// Over HTTP/2, while the first exchange with a silent AMF is unanswered, the messages of every
// other stream go on to the AMF that answers; once it has timed out, the next message for the
// silent AMF goes out on the same connection, never refused before it went out.
TEST_F(PipelinedUplink, OverHttp2ASilentAmfsKeptConnectionTakesItsNextMessages) {
  amf_pool amfs(2, {1}, true);  // the second never answers
  const std::string live = amfs.address(0), silent = amfs.address(1);
  set_rotation({live, silent}, -1);
  start_engine(amfs.port(), 4096, 8, 0, true, 2000);  // no ejection
  testing::internal::CaptureStdout();
  std::size_t mark = test_env::log_mark();
  const uint16_t streams = 8;
  for (uint16_t stream = 0; stream < streams; ++stream) send(4, stream, 0);
  // What the silent AMF has no room for goes to the live one at once.
  EXPECT_TRUE(test_env::wait_until([&] { return amfs.arrival_count() == streams; }, std::chrono::seconds(30)));
  const std::size_t first = count_at(amfs.arrivals(), silent);
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, streams / 2u);
  EXPECT_TRUE(test_env::wait_until([&] { return engine->held() == 0; }, std::chrono::seconds(30)));  // timed out

  for (uint16_t stream = 0; stream < streams; ++stream) send(4, stream, 1);
  EXPECT_TRUE(test_env::wait_until([&] { return count_at(amfs.arrivals(), silent) > first && engine->held() == 0; },
                                   std::chrono::seconds(30)));
  testing::internal::GetCapturedStdout();
  const std::vector<arrival> arrivals = amfs.arrivals();
  EXPECT_EQ(arrivals.size(), 2u * streams);
  expect_order_per_stream(arrivals);
  EXPECT_EQ(amfs.connections(1), 1);
  const std::string log = test_env::log_since(mark);
  EXPECT_EQ(log.find("Cannot connect"), std::string::npos) << log;
  EXPECT_EQ(log.find("No AMF took"), std::string::npos) << log;
}

// Over HTTP/2, beside a silent AMF whose exchanges keep timing out, the live AMF keeps its one
// connection: every message it took is answered there, none failed with its connection. With
// a guard against RST_STREAM floods (libcurl resets every stream it finished), the live AMF
// ends its connection with GOAWAY now and then, streams in flight: those above the GOAWAY's
// last stream are sent again. libcurl takes some of them for requests on a connection that
// died, which may have been processed, so they fail with their line; none is sent twice or
// lost without it.
class PipelinedUplinkBesideASilentAmf : public PipelinedUplink,
                                        public testing::WithParamInterface<std::optional<uint64_t>> {};

TEST_P(PipelinedUplinkBesideASilentAmf, OverHttp2LosesNothingAtTheLiveAmf) {
  std::optional<amf_sim::http2_reset_limit> resets;
  if (GetParam()) resets = amf_sim::http2_reset_limit{*GetParam(), 0};
  amf_pool amfs(2, {1}, true, {}, resets);  // the second never answers
  const std::string live = amfs.address(0), silent = amfs.address(1);
  set_rotation({live, silent}, -1);
  start_engine(amfs.port(), 4096, 8, 0, true, 200);  // no ejection
  testing::internal::CaptureStdout();
  std::size_t mark = test_env::log_mark();
  const uint16_t streams = 16;
  const uint32_t rounds = 40;
  for (uint32_t sequence = 0; sequence < rounds; ++sequence) {
    for (uint16_t stream = 0; stream < streams; ++stream) send(5, stream, sequence);
  }
  EXPECT_TRUE(test_env::wait_until([&] { return engine->held() == 0; }, std::chrono::seconds(60)));
  testing::internal::GetCapturedStdout();
  const std::string log = test_env::log_since(mark);
  const std::string failed_at_live = "Cannot get response when calling http://" + live;
  std::size_t failures = 0;
  for (std::size_t at = log.find(failed_at_live); at != std::string::npos; at = log.find(failed_at_live, at + 1)) {
    ++failures;
  }
  const std::vector<arrival> arrivals = amfs.arrivals();
  EXPECT_EQ(arrivals.size() + failures, std::size_t{streams} * rounds);
  EXPECT_GE(count_at(arrivals, silent), 2u) << "the silent AMF timed out fewer than twice";
  expect_order_per_stream(arrivals);
  if (resets) {
    EXPECT_GT(amfs.connections(0), 1);
  } else {
    EXPECT_EQ(amfs.connections(0), 1);
    EXPECT_EQ(failures, 0u) << log;
  }
  EXPECT_EQ(log.find("No AMF took"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Http2, PipelinedUplinkBesideASilentAmf, testing::Values(std::nullopt, std::optional<uint64_t>{50}),
                         [](const testing::TestParamInfo<std::optional<uint64_t>>& info) {
                           return info.param ? "ResetsGuarded" : "ResetsTaken";
                         });

class PipelinedUplinkPastARefusingAmf : public PipelinedUplink,
                                        public testing::WithParamInterface<amf_sim::http2_refusal> {};

// An AMF whose HTTP/2 layer turns every request away unprocessed (GOAWAY, or REFUSED_STREAM):
// each message it turned away goes to the next AMF, so every message reaches the live one
// exactly once, in order per stream, and none reaches the refusing one twice or is dropped.
TEST_P(PipelinedUplinkPastARefusingAmf, SendsWhatItTurnedAwayToTheNextAmfOnce) {
  amf_pool amfs(2, {}, true, {{0, GetParam()}});
  const std::string refusing = amfs.address(0), live = amfs.address(1);
  set_rotation({refusing, live}, -1);
  start_engine(amfs.port(), 4096, 8, 60, true);
  std::size_t mark = test_env::log_mark();
  testing::internal::CaptureStdout();
  const uint32_t rounds = 10;
  const uint16_t streams = 4;
  for (uint32_t sequence = 0; sequence < rounds; ++sequence) {
    for (uint16_t stream = 0; stream < streams; ++stream) send(4, stream, sequence);
  }
  EXPECT_TRUE(test_env::wait_until([&] { return engine->held() == 0; }, std::chrono::seconds(30)));
  testing::internal::GetCapturedStdout();

  std::vector<arrival> taken, turned_away;
  for (const arrival& a : amfs.arrivals()) (a.refused ? turned_away : taken).push_back(a);
  EXPECT_EQ(amfs.bad_requests(), 0);
  EXPECT_GE(turned_away.size(), 1u);
  std::set<std::tuple<uint32_t, uint16_t, uint32_t>> at_live, at_refusing;
  for (const arrival& a : turned_away) {
    EXPECT_EQ(a.amf, refusing);
    EXPECT_TRUE(at_refusing.insert(std::make_tuple(a.assoc_id, a.stream, a.sequence)).second) << "turned away twice";
  }
  EXPECT_EQ(taken.size(), rounds * streams);
  for (const arrival& a : taken) {
    EXPECT_EQ(a.amf, live);
    EXPECT_TRUE(at_live.insert(std::make_tuple(a.assoc_id, a.stream, a.sequence)).second) << "sent twice";
  }
  expect_order_per_stream(taken);
  const std::string log = test_env::log_since(mark);
  EXPECT_EQ(log.find("No AMF took"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Http2, PipelinedUplinkPastARefusingAmf,
                         testing::Values(amf_sim::http2_refusal::go_away, amf_sim::http2_refusal::refuse_streams),
                         [](const testing::TestParamInfo<amf_sim::http2_refusal>& info) {
                           return info.param == amf_sim::http2_refusal::go_away ? "GoAway" : "RefusedStream";
                         });

// Three engines share the associations out: every message arrives once, in order per stream,
// each engine keeps to its own connection limit, and a list change reaches every engine.
TEST_F(PipelinedUplink, ShardedEnginesKeepOrderPerStreamAndAllTakeAListChange) {
  amf_pool amfs(3);
  set_rotation({amfs.address(0), amfs.address(1)}, -1);
  const std::size_t engines = 3;
  const uint32_t connections = 2;
  start_sharded(amfs.port(), engines, connections);
  testing::internal::CaptureStdout();

  // Interleaved as a receiver reads them: associations of every engine, several streams each.
  const uint32_t associations = 12, streams = 6, per_stream = 30;
  for (uint32_t sequence = 0; sequence < per_stream; ++sequence) {
    for (uint32_t assoc_id = 1; assoc_id <= associations; ++assoc_id) {
      for (uint16_t stream = 0; stream < streams; ++stream) send_sharded(assoc_id, stream, sequence);
    }
  }
  const std::size_t first = associations * streams * per_stream;
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() >= first && sharded->held() == 0; }));
  std::vector<arrival> arrivals = amfs.arrivals();
  EXPECT_EQ(arrivals.size(), first);
  EXPECT_EQ(amfs.bad_requests(), 0);
  expect_order_per_stream(arrivals);
  std::set<std::tuple<uint32_t, uint16_t, uint32_t>> seen;
  for (const arrival& a : arrivals) {
    EXPECT_TRUE(seen.insert(std::make_tuple(a.assoc_id, a.stream, a.sequence)).second) << "sent twice";
    EXPECT_NE(a.amf, amfs.address(2)) << "not on the list yet";
  }
  // Each engine has its own connections: more than one engine's limit, never more than all of theirs.
  EXPECT_GT(amfs.connections(0) + amfs.connections(1), static_cast<int>(2 * connections));
  for (int i = 0; i < 2; ++i) EXPECT_LE(amfs.connections(i), static_cast<int>(engines * connections));

  // The list becomes the third AMF alone: every association, whatever its engine, goes there.
  set_rotation({amfs.address(2)}, -1);
  for (uint32_t assoc_id = 1; assoc_id <= associations; ++assoc_id) send_sharded(assoc_id, 0, per_stream);
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() >= first + associations && sharded->held() == 0; }));
  arrivals = amfs.arrivals();
  ASSERT_EQ(arrivals.size(), first + associations);
  std::set<uint32_t> moved;
  for (std::size_t i = first; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].amf, amfs.address(2)) << "association " << arrivals[i].assoc_id;
    moved.insert(arrivals[i].assoc_id);
  }
  EXPECT_EQ(moved.size(), associations);
  expect_order_per_stream(arrivals);
  testing::internal::GetCapturedStdout();
}

// What every engine still holds as the relay ends is counted in one last line.
TEST_F(PipelinedUplink, ShardedEnginesCountWhatTheyAllHoldInOneExitLine) {
  amf_pool amfs(1, {0});  // silent: what it took stays in flight
  set_rotation({amfs.address(0)}, -1);
  start_sharded(amfs.port(), 3, 1);
  testing::internal::CaptureStdout();
  // One association per engine: each sends one message and holds the next two.
  for (uint32_t assoc_id = 1; assoc_id <= 3; ++assoc_id) {
    for (uint32_t sequence = 0; sequence < 3; ++sequence) send_sharded(assoc_id, 0, sequence);
  }
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() == 3 && sharded->in_flight() == 3; }));
  EXPECT_EQ(sharded->in_flight(), 3);
  EXPECT_EQ(sharded->waiting(), 6);
  EXPECT_GE(sharded->oldest_held_seconds(), 0.0);
  const std::size_t mark = test_env::log_mark();
  sharded->log_held_at_exit();
  const std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("[info ] Exit with 9 uplink messages held, not forwarded: 6 waiting, 3 sent without an answer\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Exit with"), log.rfind("Exit with")) << "one line for every engine";
  testing::internal::GetCapturedStdout();
}
