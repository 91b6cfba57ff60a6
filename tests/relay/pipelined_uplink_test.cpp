// The pipelined uplink fed directly, without SCTP: order per association and stream with
// nothing lost or sent twice, the rotation taken in read order, the way round a refused AMF,
// an AMF that never answers holding only its own streams (over HTTP/2 too), and back-pressure
// per association.
// These run under ThreadSanitizer as well.

#include "relay/pipelined_uplink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "amf_http_server.h"
#include "relay/amf_registry.h"
#include "support/test_env.h"

namespace {

using amf_application::pipelined_uplink;

// One request as an AMF took it, in the order of every AMF together.
struct arrival {
  std::string amf;
  std::string version;  // of HTTP
  uint32_t assoc_id = 0;
  uint16_t stream = 0;
  uint32_t sequence = 0;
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
  out = {amf, request.version, assoc_id, static_cast<uint16_t>(stream), hi << 8 | lo};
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

  explicit amf_pool(int count, std::vector<int> silent = {}, bool http2 = false) {
    for (int attempt = 0; attempt < 20 && servers.empty(); ++attempt) {
      if (!start_all(count, silent, http2, attempt)) servers.clear();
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
  int bad_requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return unreadable;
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
  bool start_all(int count, const std::vector<int>& silent, bool http2, int attempt) {
    // A block of loopback addresses per process and attempt, so that parallel runs never meet.
    prefix = "127.8." + std::to_string((getpid() + attempt * 37) % 250 + 1) + ".";
    addresses.clear();
    uint16_t port = 0;
    for (int i = 0; i < count; ++i) {
      addresses.push_back(prefix + std::to_string(2 + i));
      auto server = std::make_unique<amf_sim::amf_http_server>(addresses.back(), port);
      const std::string name = addresses.back();
      server->set_hooks(
          [this, name](const amf_sim::http_request& request) {
            {
              std::lock_guard<std::mutex> lock(mutex);
              arrival a;
              if (parse_arrival(name, request, a)) {
                taken.push_back(a);
              } else {
                ++unreadable;
              }
            }
            std::unique_lock<std::mutex> lock(held.mutex);
            ++held.waiting;
            held.changed.wait(lock, [this] { return held.open; });
            --held.waiting;
          },
          nullptr);
      for (int s : silent) {
        if (s == i) server->set_silent(true);
      }
      server->set_http2(http2);
      if (server->start() != 0) return false;
      port = server->port();
      servers.push_back(std::move(server));
    }
    return true;
  }

  std::string prefix;
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<amf_sim::amf_http_server>> servers;
  std::mutex mutex;
  std::vector<arrival> taken;
  int unreadable = 0;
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
    reopen_timestamp_file(test_env::private_folder() + "/pipelined.timestamps");
  }
  void TearDown() override {
    engine.reset();
    set_rotation({}, -1);
  }

  static void set_rotation(const std::vector<std::string>& addresses, int64_t counter) {
    mutex_lock lock(amf_application::registry.amf_registry_mutex);
    amf_application::registry.amf_ip_list = addresses;
    amf_application::registry.index = counter;
  }

  pipelined_uplink& start_engine(uint16_t port, uint32_t queue_limit = 4096, uint32_t connections = 8,
                                 uint32_t down_seconds = 5, bool http2 = false) {
    amf_application::pipelined_settings settings;
    settings.http2 = http2;
    settings.streams_per_amf = 16;
    settings.amf_port = port;
    settings.queue_limit = queue_limit;
    settings.connections_per_amf = connections;
    picker = std::make_unique<amf_application::rotation_picker>(down_seconds);
    engine = std::make_unique<pipelined_uplink>(settings, *picker, control.reads());
    EXPECT_EQ(engine->start(), 0);
    return *engine;
  }

  void send(uint32_t assoc_id, uint16_t stream, uint32_t sequence) {
    std::vector<uint8_t> bytes = message_bytes(assoc_id, stream, sequence);
    bstring message = blk2bstr(bytes.data(), static_cast<int32_t>(bytes.size()));
    engine->handle_receive(message, assoc_id, stream, 8, 8);
    bdestroy(message);
  }

  read_control control;
  std::unique_ptr<amf_application::rotation_picker> picker;
  std::unique_ptr<pipelined_uplink> engine;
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

TEST_P(PipelinedUplinkOverBoth, KeepsOrderPerStreamAndTheRotationOfReadOrderOnFewConnections) {
  const bool http2 = GetParam();
  amf_pool amfs(3, {}, http2);
  set_rotation({amfs.address(0), amfs.address(1), amfs.address(2)}, -1);
  start_engine(amfs.port(), 4096, 4, 5, http2);

  // 8 associations x 8 streams, interleaved as a receiver would read them.
  const int associations = 8, streams = 8, per_stream = 40;
  std::map<std::tuple<uint32_t, uint16_t, uint32_t>, std::string> expected_amf;
  testing::internal::CaptureStdout();
  int64_t counter = 0;
  for (uint32_t sequence = 0; sequence < per_stream; ++sequence) {
    for (uint32_t assoc_id = 1; assoc_id <= associations; ++assoc_id) {
      for (uint16_t stream = 0; stream < streams; ++stream) {
        expected_amf[{assoc_id, stream, sequence}] = amfs.address(static_cast<int>(counter++ % 3));
        send(assoc_id, stream, sequence);
      }
    }
  }
  const std::size_t total = expected_amf.size();
  EXPECT_TRUE(eventually([&] { return amfs.arrival_count() >= total && engine->waiting() + engine->in_flight() == 0; }));
  std::string out = testing::internal::GetCapturedStdout();

  std::vector<arrival> arrivals = amfs.arrivals();
  EXPECT_EQ(arrivals.size(), total);
  EXPECT_EQ(amfs.bad_requests(), 0);
  expect_order_per_stream(arrivals);
  std::set<std::tuple<uint32_t, uint16_t, uint32_t>> seen;
  for (const arrival& a : arrivals) {
    auto id = std::make_tuple(a.assoc_id, a.stream, a.sequence);
    EXPECT_TRUE(seen.insert(id).second) << "sent twice";
    EXPECT_EQ(a.amf, expected_amf[id]) << "not the AMF of its place in the read order";
  }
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
  FILE* f = fopen("/tmp/h2x.log", "w"); std::string lg = test_env::log_since(0); fwrite(lg.data(), 1, lg.size(), f); fclose(f);
}

TEST_F(PipelinedUplink, AnAmfThatNeverAnswersHoldsOnlyItsOwnStreams) {
  amf_pool amfs(2, {0});  // the first never answers
  // Stream 0 always meets the silent AMF; streams 1 to 3 the answering one.
  set_rotation({amfs.address(0), amfs.address(1), amfs.address(1), amfs.address(1)}, -1);
  start_engine(amfs.port());
  testing::internal::CaptureStdout();
  const uint32_t rounds = 25;
  for (uint32_t sequence = 0; sequence < rounds; ++sequence) {
    for (uint16_t stream = 0; stream < 4; ++stream) send(3, stream, sequence);
  }
  // The AMF side sees a request before the engine has read its answer: wait for both.
  EXPECT_TRUE(eventually([&] {
    return amfs.arrival_count() >= 1 + 3 * rounds && engine->in_flight() == 1 &&
           engine->waiting() == static_cast<int64_t>(rounds - 1);
  }));
  testing::internal::GetCapturedStdout();
  std::vector<arrival> arrivals = amfs.arrivals();
  EXPECT_EQ(arrivals.size(), 1 + 3 * rounds);
  int on_stream_zero = 0;
  for (const arrival& a : arrivals) on_stream_zero += a.stream == 0 ? 1 : 0;
  EXPECT_EQ(on_stream_zero, 1);  // its later messages wait behind the unanswered one
  EXPECT_EQ(engine->in_flight(), 1);
  EXPECT_EQ(engine->waiting(), static_cast<int64_t>(rounds - 1));

  // What the relay still holds as it ends is counted in the uplink's last line.
  std::size_t mark = test_env::log_mark();
  engine->log_held_at_exit();
  EXPECT_NE(test_env::log_since(mark).find("[info ] Exit with 25 uplink messages held, not forwarded: 24 waiting, 1 "
                                           "sent without an answer\n"),
            std::string::npos)
      << test_env::log_since(mark);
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

// Over HTTP/2 the messages for a silent AMF go out on its one connection at once, each holding
// only its own stream, and after their time-outs the next ones still go out on it.
TEST_F(PipelinedUplink, OverHttp2ASilentAmfHoldsOnlyTheStreamsOfTheMessagesItTook) {
  amf_pool amfs(2, {1}, true);  // the second never answers
  // Even streams meet the answering AMF, odd streams the silent one.
  set_rotation({amfs.address(0), amfs.address(1)}, -1);
  start_engine(amfs.port(), 4096, 8, 5, true);
  testing::internal::CaptureStdout();
  std::size_t mark = test_env::log_mark();
  const uint16_t streams = 8;
  const auto count_at = [&](int amf) {
    int n = 0;
    for (const arrival& a : amfs.arrivals()) n += a.amf == amfs.address(amf) ? 1 : 0;
    return n;
  };
  for (uint16_t stream = 0; stream < streams; ++stream) send(4, stream, 0);
  // Every message for the silent AMF is with it, none waits for its first one to be answered.
  EXPECT_TRUE(eventually([&] { return count_at(1) == streams / 2 && engine->in_flight() == streams / 2; }));
  // The other streams go on meanwhile.
  for (uint16_t stream = 0; stream < streams; ++stream) send(4, stream, 1);
  EXPECT_TRUE(eventually([&] { return count_at(0) == streams; }));
  EXPECT_EQ(count_at(1), streams / 2);
  // Once those have timed out, the next messages of their streams reach it on the same
  // connection, never refused before they went out.
  EXPECT_TRUE(eventually([&] { return count_at(1) == streams; }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(amfs.connections(1), 1);
  const std::string log = test_env::log_since(mark);
  EXPECT_EQ(log.find("Cannot connect"), std::string::npos) << log;
  EXPECT_EQ(log.find("No AMF took"), std::string::npos) << log;
  expect_order_per_stream(amfs.arrivals());
}
