// The downlink end to end over a real SCTP stack: an AMF's PUT to the API server reaches a
// gNB association as exactly the decoded bytes, on the named stream, with PPID 60; sends that
// cannot be made still answer 200 and leave the send's line in the log.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "n2_transport/sctp_server.h"
#include "service_api/api_test_support.h"
#include "support/test_env.h"
#include "utils/hex_codec.h"

namespace {

const std::string base = "/nplugin-dr/v1";
uint16_t n2_port = 0;  // where the relay's association server of the running test listens

std::string hex_of(const std::vector<uint8_t>& bytes) { return hex_encode(bytes.data(), bytes.size()); }

std::vector<uint8_t> bytes_of_hex(const std::string& text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  bytes.resize(hex_decode_prefix(text, bytes.data()));
  return bytes;
}

struct received_message {
  std::vector<uint8_t> bytes;
  uint16_t stream = 0;
  uint32_t ppid = 0;
  bool arrived = false;
};

// A gNB: one one-to-one SCTP association to the relay's N2 address.
class gnb_association {
 public:
  gnb_association() {
    fd_ = socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
    if (fd_ < 0) throw std::runtime_error("no SCTP socket");
    struct sctp_initmsg streams {};
    streams.sinit_num_ostreams = 4;
    streams.sinit_max_instreams = 4;
    setsockopt(fd_, IPPROTO_SCTP, SCTP_INITMSG, &streams, sizeof(streams));
    struct sctp_event_subscribe events {};
    events.sctp_data_io_event = 1;  // fills in the stream and PPID of each message read
    setsockopt(fd_, IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof(events));
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(n2_port);
    inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&relay), sizeof(relay)) != 0) throw std::runtime_error("no association");
  }
  ~gnb_association() { close_now(); }

  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // One whole message, waited for with a bound.
  received_message receive() {
    received_message message;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      struct pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1) return message;
      struct sctp_sndrcvinfo info {};
      int flags = 0;
      const int got = sctp_recvmsg(fd_, buffer.data(), buffer.size(), nullptr, nullptr, &info, &flags);
      if (got <= 0) return message;
      message.bytes.insert(message.bytes.end(), buffer.begin(), buffer.begin() + got);
      message.stream = info.sinfo_stream;
      message.ppid = ntohl(info.sinfo_ppid);
      if (flags & MSG_EOR) {
        message.arrived = true;
        return message;
      }
    }
  }

 private:
  int fd_ = -1;
};

class Downlink : public testing::Test {
 protected:
  void SetUp() override {
    sctp_s_38412 = new sctp::sctp_server("127.0.0.1", 0, n2_counts);  // any free port
    struct sockaddr_in6 bound {};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(sctp_s_38412->getSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    n2_port = ntohs(bound.sin6_port);  // same offset in both families
    sctp_s_38412->start_receive(sctp_s_38412, test_env::relay_uplink());
    api = std::make_unique<api_test::running_server>(sctp_s_38412);
  }
  void TearDown() override {
    api.reset();
    delete sctp_s_38412;
    sctp_s_38412 = nullptr;
  }

  // The relay-side id of the one live association, once the relay has recorded it.
  static uint32_t live_association_id() {
    uint32_t id = 0;
    const bool found = api_test::wait_until([&id]() {
      for (const auto& record : sctp_s_38412->association_records()) {
        if (record->sock_fd >= 0) {
          id = record->assoc_id;
          return true;
        }
      }
      return false;
    });
    if (!found) throw std::runtime_error("the relay recorded no association");
    return id;
  }

  api_test::http_answer put(uint32_t assoc_id, const std::string& stream, const std::string& n2_data) {
    return api_test::request(api->port(), "PUT", base + "/" + std::to_string(assoc_id) + "/" + stream,
                             R"({"n2_data":")" + n2_data + R"("})");
  }

  n2_counters n2_counts;
  std::unique_ptr<api_test::running_server> api;
};

}  // namespace

TEST_F(Downlink, TheGnbReceivesExactlyTheDecodedBytesOnTheNamedStreamWithPpid60) {
  gnb_association gnb;
  const uint32_t assoc_id = live_association_id();

  std::vector<uint8_t> large(16000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::string ngsetup_response = test_env::read_file(test_env::data_path("ngsetup_response.hex"));
  while (!ngsetup_response.empty() && (ngsetup_response.back() == '\n' || ngsetup_response.back() == '\r')) {
    ngsetup_response.pop_back();
  }

  struct {
    std::string n2_data;
    std::string stream_segment;
    uint16_t stream;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {"0a0b", "1", 1, {0x0a, 0x0b}},
      {"0A0B", "3", 3, {0x0a, 0x0b}},
      {"0a0", "2", 2, {0x0a}},
      {"00ff", "1x", 1, {0x00, 0xff}},
      {ngsetup_response, "0", 0, bytes_of_hex(ngsetup_response)},
      {hex_of(large), "2", 2, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n2_data.substr(0, 40));
    const api_test::http_answer answer = put(assoc_id, c.stream_segment, c.n2_data);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "n2 receive \n");
    const received_message message = gnb.receive();
    ASSERT_TRUE(message.arrived);
    EXPECT_EQ(message.bytes, c.bytes);
    EXPECT_EQ(message.stream, c.stream);
    EXPECT_EQ(message.ppid, 60u);
  }

  // A refused text sends nothing: the next message to arrive is the one after it.
  EXPECT_EQ(put(assoc_id, "1", "0a0g").status, 400);
  EXPECT_EQ(put(assoc_id, "1", "0c").status, 200);
  const received_message next = gnb.receive();
  ASSERT_TRUE(next.arrived);
  EXPECT_EQ(next.bytes, std::vector<uint8_t>{0x0c});
}

TEST_F(Downlink, SendsThatCannotBeMadeStillAnswer200AndLogTheSendsLine) {
  gnb_association gnb;
  const uint32_t assoc_id = live_association_id();

  size_t mark = test_env::log_mark();
  api_test::http_answer answer = put(assoc_id + 1000, "1", "0a0b");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "n2 receive \n");
  const std::string unknown = "This assoc id (" + std::to_string(assoc_id + 1000) + ") has not been fount in list";
  EXPECT_NE(test_env::log_since(mark).find(unknown), std::string::npos) << test_env::log_since(mark);

  gnb.close_now();
  ASSERT_TRUE(api_test::wait_until([assoc_id]() {
    const auto record = sctp_s_38412->sctp_is_assoc_in_list(assoc_id);
    return record != nullptr && record->sock_fd < 0;
  }));
  mark = test_env::log_mark();
  answer = put(assoc_id, "1", "0a0b");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "n2 receive \n");
  const std::string closed = "The socket is invalid may be closed (assoc id " + std::to_string(assoc_id) + ")";
  EXPECT_NE(test_env::log_since(mark).find(closed), std::string::npos) << test_env::log_since(mark);
}

TEST_F(Downlink, AGnbThatStopsReadingHoldsUpNeitherTheWorkersNorTheOtherGnbs) {
  gnb_association stalled;  // never reads what the relay sends
  const uint32_t stalled_id = live_association_id();
  gnb_association healthy;
  uint32_t healthy_id = 0;
  ASSERT_TRUE(api_test::wait_until([&]() {
    for (const auto& record : sctp_s_38412->association_records()) {
      if (record->sock_fd >= 0 && record->assoc_id != stalled_id) healthy_id = record->assoc_id;
    }
    return healthy_id != 0;
  }));

  // Three AMF clients push downlinks to the stalled gNB without pause: its window, the
  // relay's send buffer and then its queue fill up.
  const std::string block = hex_of(std::vector<uint8_t>(8000, 0x5a));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, not_ok{0};
  std::vector<std::thread> pushers;
  for (int i = 0; i < 3; ++i) {
    pushers.emplace_back([&]() {
      while (!stop) {
        const int status = put(stalled_id, "1", block).status;
        ++answered;
        if (status != 200) ++not_ok;
      }
    });
  }
  EXPECT_TRUE(api_test::wait_until([]() { return sctp_s_38412->drops().downlink_queue_full > 0; }));

  // Meanwhile each downlink to the healthy gNB arrives as soon as it is answered: well under
  // a second, where a send waiting for the stalled gNB's room would hold a worker for seconds.
  std::vector<double> seconds;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(put(healthy_id, "2", "0a0b0c").status, 200);
    const received_message message = healthy.receive();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(message.arrived) << i;
    EXPECT_EQ(message.bytes, (std::vector<uint8_t>{0x0a, 0x0b, 0x0c}));
  }
  stop = true;
  for (std::thread& t : pushers) t.join();
  std::sort(seconds.begin(), seconds.end());
  EXPECT_LT(seconds[seconds.size() / 2], 1.0) << "median " << seconds[seconds.size() / 2] << " s, slowest "
                                             << seconds.back() << " s";
  // The stalled gNB's downlinks were all answered as specified, the refused ones too.
  EXPECT_EQ(not_ok, 0) << "of " << answered;
}
