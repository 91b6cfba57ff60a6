// The service API's connections on the wire, over raw sockets: requests sent back to back,
// framing refused before the body is read, the ways a connection ends, the idle time-out and
// the connection cap.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process_frame/plugin_config.h"
#include "service_api/api_test_support.h"

namespace {

using api_test::make_request;
using api_test::raw_connection;

// The server with other connection limits than the defaults, for one test.
struct limited_server {
  explicit limited_server(config::api_cfg_s limits) : saved(plugin_cfg.api) { plugin_cfg.api = limits; }
  ~limited_server() { plugin_cfg.api = saved; }
  config::api_cfg_s saved;
};

const std::string modify = make_request("GET", "/nplugin-dr/v1/modify/AMFIP/A/8080", "");
const std::string bad_body = make_request("PUT", "/nplugin-dr/v1/7/1", "[");
const std::string no_route = make_request("GET", "/elsewhere", "");

}  // namespace

TEST(ApiConnections, AnswersRequestsSentBackToBackAllAndInOrder) {
  api_test::running_server server;
  {
    raw_connection client(server.port());
    std::string burst;
    std::vector<int> expected;
    for (int i = 0; i < 11; ++i) {
      burst += i % 3 == 0 ? modify : (i % 3 == 1 ? bad_body : no_route);
      expected.push_back(i % 3 == 0 ? 200 : (i % 3 == 1 ? 400 : 404));
    }
    client.send_all(burst);
    std::vector<int> statuses;
    for (const auto& answer : client.answers(expected.size())) statuses.push_back(answer.status);
    EXPECT_EQ(statuses, expected);
  }
  {
    // Many more than one read of the server holds, the answers unread until all are sent.
    raw_connection client(server.port());
    std::string burst;
    for (int i = 0; i < 1001; ++i) burst += modify;
    client.send_all(burst);
    EXPECT_EQ(client.answers(1001).size(), 1001u);
  }
  {
    // A request split across writes, with the next one's start in the same write.
    raw_connection client(server.port());
    client.send_all(modify.substr(0, 20));
    client.send_all(modify.substr(20) + modify.substr(0, 10));
    EXPECT_EQ(client.answers(1).size(), 1u);
    client.send_all(modify.substr(10));
    const auto second = client.answers(1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].status, 200);
  }
}

TEST(ApiConnections, RefusesUntrustworthyFramingWithAClearAnswerThenCloses) {
  api_test::running_server server;
  const std::string head = "PUT /nplugin-dr/v1/7/1 HTTP/1.1\r\nHost: relay\r\n";
  struct wire_case {
    std::string bytes;
    int status;
    std::string body;
    bool closes;
  };
  const wire_case cases[] = {
      {head + "Content-Length: -5\r\n\r\n{}", 400, "Content-Length must be a number of bytes", true},
      {head + "Content-Length: abc\r\n\r\n{}", 400, "Content-Length must be a number of bytes", true},
      {head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, "Conflicting Content-Length headers", true},
      // The declared length alone decides: no body is sent, and none is waited for.
      {head + "Content-Length: 99999999999\r\n\r\n", 413, "Request exceeded maximum buffer size", true},
      {head + "Content-Length: 40000\r\n\r\n", 413, "Request exceeded maximum buffer size", true},
      {"HELLO\r\n\r\n", 400, "Malformed request line", true},
      {"GET /nplugin-dr/v1/modify/AMFIP/A/8080 HTTP/1.1\nHost: relay\n", 400, "Line ends must be CRLF", true},
      {"GET /nplugin-dr/v1/modify/AMFIP/A/8080 HTTP/1.1\r\nConnection: close\r\n\r\n" + modify, 200, "", true},
      {"GET /nplugin-dr/v1/modify/AMFIP/A/8080 HTTP/1.0\r\n\r\n", 200, "", true},
      {"GET /nplugin-dr/v1/modify/AMFIP/A/8080 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "", false},
      {modify, 200, "", false},
      {no_route, 404, "Could not find a matching route", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 100));
    raw_connection client(server.port());
    client.send_all(c.bytes);
    const auto answers = client.answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].body, c.body);
    // The Connection header says what the relay does next.
    EXPECT_NE(answers[0].head.find(c.closes ? "\r\nConnection: Close\r\n" : "\r\nConnection: Keep-Alive\r\n"), std::string::npos)
        << answers[0].head;
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      // Still open: a second request is answered on it.
      client.send_all(modify);
      EXPECT_EQ(client.answers(1).size(), 1u);
    }
  }
}

TEST(ApiConnections, AnswersAClientThatHalfClosedAfterItsRequests) {
  api_test::running_server server;
  raw_connection client(server.port());
  client.send_all(modify + bad_body);
  client.end_input();
  const auto answers = client.answers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 400);
  EXPECT_TRUE(client.closed_by_server());

  // A request cut short by the half-close is refused, not dropped.
  raw_connection cut(server.port());
  cut.send_all(modify.substr(0, 25));
  cut.end_input();
  const auto refused = cut.answers(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 400);
  EXPECT_EQ(refused[0].body, "Incomplete request");
}

TEST(ApiConnections, ClosesConnectionsThatCompleteNoRequestWithinTheIdleTimeOut) {
  config::api_cfg_s limits;
  limits.idle_timeout_seconds = 1;
  limited_server limited(limits);
  api_test::running_server server;

  raw_connection silent(server.port());
  raw_connection slow(server.port());
  slow.send_all(modify.substr(0, 10));  // a request begun and never finished
  raw_connection served(server.port());
  served.send_all(modify);
  ASSERT_EQ(served.answers(1).size(), 1u);

  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(served.closed_by_server());
}

// At the cap the connection idle longest makes room for a new one (only when every one is busy
// answering is the new one refused with 503).
TEST(ApiConnections, ClosesTheLongestIdleAtTheCapForANewConnection) {
  config::api_cfg_s limits;
  limits.max_connections = 3;
  limited_server limited(limits);
  api_test::running_server server;

  std::vector<std::unique_ptr<raw_connection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<raw_connection>(server.port()));
    held.back()->send_all(modify);
    ASSERT_EQ(held.back()->answers(1).size(), 1u) << i;
  }
  // The first one has been idle longest: it goes, and the new one is served.
  raw_connection newcomer(server.port());
  newcomer.send_all(modify);
  const auto served = newcomer.answers(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].status, 200);
  EXPECT_TRUE(held[0]->closed_by_server());
  // The next longest idle is the second, not the newcomer.
  raw_connection next(server.port());
  next.send_all(modify);
  ASSERT_EQ(next.answers(1).size(), 1u);
  EXPECT_TRUE(held[1]->closed_by_server());
}

// A head begun must end within HEADER_TIMEOUT, however long the idle time-out: a connection
// that sends nothing, or that completed its requests, waits for the idle time-out only.
TEST(ApiConnections, ClosesAConnectionWhoseRequestHeadDoesNotEndInTime) {
  config::api_cfg_s limits;
  limits.idle_timeout_seconds = 3600;
  limits.header_timeout_seconds = 1;
  limited_server limited(limits);
  api_test::running_server server;

  raw_connection slow(server.port());
  raw_connection silent(server.port());
  raw_connection done(server.port());
  done.send_all(modify + modify.substr(0, 4));  // one whole request, then the next one begun
  ASSERT_EQ(done.answers(1).size(), 1u);
  raw_connection headed(server.port());
  headed.send_all("PUT /nplugin-dr/v1/7/1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");  // head whole, body slow
  slow.send_all(modify.substr(0, 10));
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(done.closed_by_server());
  // The others are still served.
  silent.send_all(modify);
  EXPECT_EQ(silent.answers(1).size(), 1u);
  headed.send_all("\"a\":12345}");
  const auto answers = headed.answers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].status, 0);
}
