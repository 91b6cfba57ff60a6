// The exchange core that every uplink sender shares: what an outcome means, and that each
// exchange is counted exactly once, whatever the engine, the routing and the outcome.

#include "relay/uplink_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "amf_http_server.h"
#include "n2_transport/bstrlib.h"
#include "ngap_messages.h"
#include "relay/amf_registry.h"
#include "relay/pipelined_uplink.h"
#include "relay/plugin_app.h"
#include "relay/ue_routing.h"
#include "relay/ue_routing_picker.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "relay/relay_counters.h"

namespace {

using namespace amf_application;

// Each row is a hand-built result, so the reading of an outcome is checked without a socket. Rows
// that share a code but differ in one flag show which flag decides: CURLE_HTTP2 on a request that
// went out is failed, but not_sent once turned_away is set.
TEST(ExchangeOutcome, IsReadFromTheStatusTheCodeAndWhetherTheRequestWentOut) {
  struct row {
    long status;
    CURLcode code;
    bool went_out;
    bool turned_away;
    exchange_outcome outcome;
    bool nothing_went;
    // Separate from nothing_went because the two disagree in places: not_started sent nothing yet
    // is no transport failure, while timed_out is a failure after which the AMF may hold the
    // request.
    bool failure;
  };
  const row rows[] = {
      {200, CURLE_OK, true, false, exchange_outcome::answered, false, false},
      {503, CURLE_OK, true, false, exchange_outcome::answered, false, false},
      {0, CURLE_COULDNT_CONNECT, false, false, exchange_outcome::refused, true, true},
      {0, CURLE_COULDNT_RESOLVE_HOST, false, false, exchange_outcome::not_connected, true, true},
      {0, CURLE_OPERATION_TIMEDOUT, false, false, exchange_outcome::not_sent, true, true},  // connect never done
      {0, CURLE_HTTP2, false, false, exchange_outcome::not_sent, true, true},  // framing error, nothing carried
      {0, CURLE_HTTP2, true, true, exchange_outcome::not_sent, true, true},    // GOAWAY below the stream
      {0, CURLE_SEND_FAIL_REWIND, true, true, exchange_outcome::not_sent, true, true},  // REFUSED_STREAM
      {0, CURLE_SEND_FAIL_REWIND, true, false, exchange_outcome::failed, false, true},  // reused, then died
      {0, CURLE_OPERATION_TIMEDOUT, true, false, exchange_outcome::timed_out, false, true},
      {0, CURLE_RECV_ERROR, true, false, exchange_outcome::failed, false, true},
      {0, CURLE_HTTP2, true, false, exchange_outcome::failed, false, true},
      {0, CURLE_PARTIAL_FILE, true, false, exchange_outcome::failed, false, true},  // GOAWAY covering the stream
      {-1, CURLE_FAILED_INIT, false, false, exchange_outcome::not_started, true, false},
      {0, CURLE_OUT_OF_MEMORY, false, false, exchange_outcome::not_started, true, false},
  };
  for (const row& r : rows) {
    // turned_away is set by name afterwards, since this initializer stops at the fourth member.
    exchange_result result{r.status, r.code, r.went_out, {}};
    result.turned_away = r.turned_away;
    SCOPED_TRACE(std::to_string(r.status) + " " + curl_easy_strerror(r.code) + (r.went_out ? " sent" : " unsent") +
                 (r.turned_away ? " turned away" : ""));
    EXPECT_EQ(classify(result), r.outcome);
    EXPECT_EQ(nothing_sent(r.outcome), r.nothing_went);
    EXPECT_EQ(is_transport_failure(r.outcome), r.failure);
  }
}

// An HTTP/1.1 server that answers the first request of each connection and closes the
// connection on the second without answering it: a kept-alive connection that dies after the
// request went out, which the AMF may have processed.
class closing_http1_server {
 public:
  // The zeroed sin_port lets the kernel choose a free port, and getsockname reads it back into
  // address. If a step fails, bound_port stays 0 and no thread is started.
  closing_http1_server() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_fd, 8) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    bound_port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  // The order matters: shutdown makes the blocked accept() return an error, which ends serve();
  // the descriptor is closed after the join, so the thread cannot call accept() on a number that
  // was already reused. The join also waits for a connection still being served, so the client
  // must have closed it or sent its second request.
  ~closing_http1_server() {
    ::shutdown(listen_fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(listen_fd);
  }
  uint16_t port() const { return bound_port; }
  int requests() const { return taken.load(); }

 private:
  // Takes one connection at a time, on the server's own thread. on_connection starts again at zero
  // for each accepted connection, while taken runs over all of them.
  void serve() {
    for (;;) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      std::string bytes;
      char chunk[4096];
      int on_connection = 0;
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        // Each request is a head and the 20-byte body of the test below.
        const std::size_t head_end = bytes.find("\r\n\r\n");
        // TCP may deliver a request in pieces, so a head without its whole body waits for the next
        // recv. The 20 is the length of {"n2_data":"00ff0a"}: changing that body means changing
        // this number here and in the erase below.
        if (head_end == std::string::npos || bytes.size() < head_end + 4 + 20) continue;
        bytes.erase(0, head_end + 4 + 20);
        // Counted before the connection is answered or closed, so a client that has seen either
        // already finds its request in requests().
        ++taken;
        if (++on_connection == 2) break;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a client that has gone into an error return; without it
        // SIGPIPE would end the whole test process.
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(fd);
    }
  }

  int listen_fd = -1;
  uint16_t bound_port = 0;
  // Atomic because the server thread adds to it while the test thread reads it.
  std::atomic<int> taken{0};
  std::thread thread;
};

// Real transfers with the pipelined uplink's body source and options: what this libcurl makes
// of an AMF that turns requests away, and of a connection that dies after the request went out.
TEST(ExchangeOutcome, IsNotSentExactlyWhenTheAmfsHttp2LayerTurnedTheRequestAway) {
  init_curl_once();
  struct row {
    const char* name;
    bool http2;
    bool answered_first;  // the connection carried an answered request before
    amf_sim::http2_refusal refusal;
    exchange_outcome outcome;
  };
  const row rows[] = {
      {"refused stream on a new connection", true, false, amf_sim::http2_refusal::refuse_streams,
       exchange_outcome::not_sent},
      {"GOAWAY on a new connection", true, false, amf_sim::http2_refusal::go_away, exchange_outcome::not_sent},
      {"GOAWAY on a kept connection", true, true, amf_sim::http2_refusal::go_away, exchange_outcome::not_sent},
      // libcurl shows it as it shows the connection failing: it cannot be told apart.
      {"refused stream on a kept connection", true, true, amf_sim::http2_refusal::refuse_streams,
       exchange_outcome::failed},
      {"kept HTTP/1.1 connection closed after the request", false, true, amf_sim::http2_refusal::none,
       exchange_outcome::failed},
  };
  const std::string body = "{\"n2_data\":\"00ff0a\"}";
  // libcurl keeps the pointer to this list and does not copy it, so one list serves each row and
  // is freed after the last handle is cleaned up.
  struct curl_slist* headers = uplink_headers();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<amf_sim::amf_http_server> amf;
    std::unique_ptr<closing_http1_server> closing;
    uint16_t port = 0;
    if (r.http2) {
      amf = std::make_unique<amf_sim::amf_http_server>("127.0.0.1", 0);
      amf->set_http2(true);
      // On a new connection the first request is the one to refuse, so the refusal is in place
      // before the start. For a kept connection it is set later, once the first exchange has been
      // answered.
      if (!r.answered_first) amf->set_http2_refusal(r.refusal);
      ASSERT_EQ(amf->start(), 0) << amf->error();
      port = amf->port();
    } else {
      closing = std::make_unique<closing_http1_server>();
      port = closing->port();
    }
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    // Both exchanges of a row run on the same easy handle, whose connection cache lets the second
    // reuse the connection of the first. The source and the options are local to a call, so the
    // result is read before they go out of scope.
    auto exchange = [&](long version) {
      body_source source;
      exchange_options options;
      options.url = amf_uplink_url("127.0.0.1", port, 1, 2);
      options.body = &body;
      options.headers = headers;
      options.timeout_ms = 5000;
      options.source = &source;
      set_exchange_options(easy, options);
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, version);
      const CURLcode code = curl_easy_perform(easy);
      return read_result(easy, code, &source);
    };
    // Over cleartext, prior knowledge speaks HTTP/2 from the first byte, with no HTTP/1.1 upgrade
    // request before it.
    const long first = r.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1;
    exchange_result result = exchange(first);
    if (r.answered_first) {
      ASSERT_EQ(result.status, 200);
      if (amf) amf->set_http2_refusal(r.refusal);
      result = exchange(r.http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    }
    // True in each row, the not_sent ones included: there the outcome rests on the AMF having
    // turned the request away, not on the request having stayed here.
    EXPECT_TRUE(result.request_went_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(classify(result), r.outcome) << curl_easy_strerror(result.code);
    // The AMF saw the request, once, and knows whether it turned it away.
    if (amf) {
      const std::vector<amf_sim::http_request> seen = amf->requests();
      // The exact count also shows that libcurl did not quietly send the request again: a resend
      // would be one more entry.
      ASSERT_EQ(seen.size(), r.answered_first ? 2u : 1u);
      EXPECT_TRUE(seen.back().refused);
      if (r.answered_first) {
        EXPECT_FALSE(seen.front().refused);
      }
    } else {
      // One answered and one cut off. A third would mean the message was repeated on a new
      // connection although the AMF may have processed it.
      EXPECT_EQ(closing->requests(), 2);
    }
    // A new handle per row keeps a connection of one row from being reused in the next.
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(headers);
}

// What the counters hold now, for one AMF.
struct exchange_counts {
  // The sent counts are read per AMF and status, but timed is the count of the whole duration
  // series. It stands for one AMF here because each case has its own relay_counters and a single
  // address.
  uint64_t sent_200 = 0, sent_503 = 0, sent_0 = 0, timed = 0;
  static exchange_counts of(relay_counters& series, const std::string& amf) {
    exchange_counts c;
    c.sent_200 = series.uplink_sent.at({amf, "200"}).value();
    c.sent_503 = series.uplink_sent.at({amf, "503"}).value();
    c.sent_0 = series.uplink_sent.at({amf, "0"}).value();
    c.timed = series.uplink_duration.read().count;
    return c;
  }
};

enum class engine_kind { synchronous, pipelined };
// name_of uses these values as indexes into its array of names, so the order here and there must
// stay the same.
enum class amf_kind { answers_200, answers_503, refuses, silent };

struct counting_case {
  engine_kind engine;
  bool ue_routing;
  amf_kind amf;
};

// GoogleTest wants unique names of letters, digits and underscores. A pipelined case with UE
// routing and a silent AMF becomes PipelinedUeStickySilent.
std::string name_of(const testing::TestParamInfo<counting_case>& info) {
  const char* amf[] = {"Answers200", "Answers503", "Refuses", "Silent"};
  return std::string(info.param.engine == engine_kind::synchronous ? "Synchronous" : "Pipelined") +
         (info.param.ue_routing ? "UeSticky" : "Rotation") + amf[static_cast<int>(info.param.amf)];
}

class EachExchangeCountedOnce : public testing::TestWithParam<counting_case> {};

// One message, one AMF: exactly one exchange is counted, under its status (0: none), and timed
// once; a message that no AMF took is counted as dropped besides.
TEST_P(EachExchangeCountedOnce, WhateverTheEngineTheRoutingAndTheOutcome) {
  const counting_case c = GetParam();
  // The third octet comes from the process id, so test processes running side by side rarely share
  // an address. It stays between 1 and 250: process 1234 gives 1234 % 250 + 1 = 235, hence
  // 127.9.235.2.
  const std::string prefix = "127.9." + std::to_string(getpid() % 250 + 1) + ".";
  const std::string address = prefix + (c.amf == amf_kind::refuses ? "250" : "2");
  std::unique_ptr<amf_sim::amf_http_server> amf;
  uint16_t port = 0;
  if (c.amf != amf_kind::refuses) {
    amf = std::make_unique<amf_sim::amf_http_server>(address, 0);
    amf->set_status(c.amf == amf_kind::answers_503 ? 503 : 200);
    amf->set_silent(c.amf == amf_kind::silent);
    ASSERT_EQ(amf->start(), 0) << amf->error();
    port = amf->port();
  } else {
    port = 9;  // nothing listens on the refusing address
  }
  // The registry outlives this test, so the list it held is kept here and put back once the engine
  // is gone.
  const std::vector<std::string> before = registry.replace_amf_ip_list({address});
  relay_counters series;
  ue_routing routing(ue_routing_settings{}, series, [](const replay_request&) {});
  uplink_links links = test_env::uplink_links();
  links.counts = &series;
  // The synchronous engine gets UE routing through the links; the pipelined one gets it through
  // its picker further down.
  if (c.engine == engine_kind::synchronous && c.ue_routing) links.routing = &routing;

  const exchange_counts start = exchange_counts::of(series, address);
  const uint64_t dropped_start = series.uplink_dropped.at({counters::uplink_drop::every_amf_refused}).value();
  const auto message_bytes = amf_sim::ngap_messages::initial_ue_message(7);
  bstring message = blk2bstr(message_bytes.data(), static_cast<int32_t>(message_bytes.size()));
  // Short, because a silent AMF costs the case this whole time before the exchange ends with
  // status 0.
  const long timeout_ms = 300;
  testing::internal::CaptureStdout();
  if (c.engine == engine_kind::synchronous) {
    plugin_app app(port, timeout_ms);
    app.connect(links);
    app.handle_receive(message, 3, 1, 2, 2);
  } else {
    rotation_picker rotation(nullptr, registry);
    ue_routing_picker by_ue(routing, rotation);
    pipelined_settings settings;
    settings.amf_port = port;
    settings.exchange_timeout_ms = timeout_ms;
    // The cast gives both branches a common type, as neither picker class converts to the other.
    // by_ue is built on top of rotation, so both exist whichever is chosen.
    amf_picker& picker = c.ue_routing ? static_cast<amf_picker&>(by_ue) : rotation;
    // Declared after the pickers and so destroyed before them, which keeps its picker reference
    // valid to the end.
    pipelined_uplink engine(settings, links, picker, association_reads{});
    ASSERT_EQ(engine.start(), 0);
    engine.handle_receive(message, 3, 1, 2, 2);
    // The exchange may still be running when handle_receive returns, and counts read then could
    // miss it. Nothing held means the message is finished; 30 seconds is only a bound, far above
    // the 300 ms timeout.
    EXPECT_TRUE(test_env::wait_until([&] { return engine.held() == 0; }, std::chrono::seconds(30)));
  }
  testing::internal::GetCapturedStdout();
  bdestroy(message);
  registry.replace_amf_ip_list(before);

  // Read after the engine has left its scope, then compared with the start as differences.
  const exchange_counts end = exchange_counts::of(series, address);
  EXPECT_EQ(end.timed - start.timed, 1u);
  EXPECT_EQ(end.sent_200 - start.sent_200, c.amf == amf_kind::answers_200 ? 1u : 0u);
  EXPECT_EQ(end.sent_503 - start.sent_503, c.amf == amf_kind::answers_503 ? 1u : 0u);
  // Neither a refused connection nor a timeout yields an HTTP status, so both are counted under 0.
  const bool unanswered = c.amf == amf_kind::refuses || c.amf == amf_kind::silent;
  EXPECT_EQ(end.sent_0 - start.sent_0, unanswered ? 1u : 0u);
  const uint64_t dropped = series.uplink_dropped.at({counters::uplink_drop::every_amf_refused}).value();
  // True in three of the sixteen cases. A silent AMF may have taken the message, so its timeout is
  // no such drop, and the synchronous engine without UE routing does not count a refusal under
  // this reason.
  const bool none_took = c.amf == amf_kind::refuses && (c.engine == engine_kind::pipelined || c.ue_routing);
  EXPECT_EQ(dropped - dropped_start, none_took ? 1u : 0u);
  if (amf) amf->stop();
}

// The full product of two engines, two routings and four AMF behaviours: 16 cases.
std::vector<counting_case> every_case() {
  std::vector<counting_case> out;
  for (engine_kind engine : {engine_kind::synchronous, engine_kind::pipelined}) {
    for (bool ue : {false, true}) {
      for (amf_kind amf : {amf_kind::answers_200, amf_kind::answers_503, amf_kind::refuses, amf_kind::silent}) {
        out.push_back({engine, ue, amf});
      }
    }
  }
  return out;
}

// Names come out as
// Table/EachExchangeCountedOnce.WhateverTheEngineTheRoutingAndTheOutcome/SynchronousRotationAnswers200,
// which can be used to filter for a single case.
INSTANTIATE_TEST_SUITE_P(Table, EachExchangeCountedOnce, testing::ValuesIn(every_case()), name_of);

}  // namespace
