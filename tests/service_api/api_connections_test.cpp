// The service API's connections on the wire, over raw sockets: requests sent back to back,
// framing refused before the body is read, the ways a connection ends, the idle time-out, the
// connection cap, and a relay that runs out of descriptors.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_frame/child_process.h"
#include "process_frame/frame_fixture.h"
#include "process_frame/plugin_config.h"
#include "service_api/api_test_support.h"
#include "support/test_env.h"

namespace {

using api_test::make_request;

// One client connection that reads answers as they come, by their Content-Length.
class raw_connection {
 public:
  explicit raw_connection(uint16_t port) : fd_(api_test::connect_to(api_test::server_host, port)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to the API server");
  }
  ~raw_connection() { close(fd_); }
  raw_connection(const raw_connection&) = delete;
  raw_connection& operator=(const raw_connection&) = delete;

  void send_all(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void end_input() { shutdown(fd_, SHUT_WR); }

  // Up to `count` answers; fewer when the server closes first (or the read bound passes).
  std::vector<api_test::http_answer> answers(std::size_t count) {
    std::vector<api_test::http_answer> got;
    while (got.size() < count) {
      const std::size_t head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        api_test::http_answer answer;
        answer.head = buffer_.substr(0, head_end);
        const std::size_t at = answer.head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(answer.head.substr(at + 16));
        if (buffer_.size() >= head_end + 4 + length) {
          answer.body = buffer_.substr(head_end + 4, length);
          answer.status = std::stoi(answer.head.substr(9, 3));
          buffer_.erase(0, head_end + 4 + length);
          got.push_back(answer);
          continue;
        }
      }
      if (!read_more()) break;
    }
    return got;
  }

  // True when the server ends the connection with nothing more to read (within the bound).
  bool closed_by_server() {
    while (buffer_.empty()) {
      if (!read_more()) return ended_;
    }
    return false;
  }

 private:
  bool read_more() {
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    ended_ = n == 0;
    return false;
  }

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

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
      {"GET /nplugin-dr/v1/modify/AMFIP/A/8080 HTTP/1.1\r\nConnection: close\r\n\r\n" + modify, 200, "", true},
      {"GET /nplugin-dr/v1/modify/AMFIP/A/8080 HTTP/1.0\r\n\r\n", 200, "", true},
      {"GET /nplugin-dr/v1/modify/AMFIP/A/8080 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "", false},
      {modify, 200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 100));
    raw_connection client(server.port());
    client.send_all(c.bytes);
    const auto answers = client.answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].body, c.body);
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

TEST(ApiConnections, AnswersConnectionsOverTheCapWith503AndServesAgainOnceOneCloses) {
  config::api_cfg_s limits;
  limits.max_connections = 3;
  limited_server limited(limits);
  api_test::running_server server;

  // Until the server has seen the probe's close, the probe still counts: take three served
  // connections, whatever answers come before.
  std::vector<std::unique_ptr<raw_connection>> held;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(api_test::wait_until([&]() {
      auto connection = std::make_unique<raw_connection>(server.port());
      connection->send_all(modify);
      const auto answers = connection->answers(1);
      if (answers.size() != 1 || answers[0].status != 200) return false;
      held.push_back(std::move(connection));
      return true;
    })) << i;
  }
  raw_connection over(server.port());
  const auto refused = over.answers(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 503);
  EXPECT_EQ(refused[0].body, "Too many API connections (3)");
  EXPECT_TRUE(over.closed_by_server());

  held.pop_back();
  EXPECT_TRUE(api_test::wait_until([&]() { return api_test::request(server.port(), "GET", "/nplugin-dr/v1/modify/AMFIP/A/1").status == 200; }));
}

namespace {

// CPU seconds (user and system) the process `pid` has used so far.
double cpu_seconds(pid_t pid) {
  const std::string stat = test_env::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(ApiConnections, OutOfDescriptorsTheRelayRestsInsteadOfSpinningAndKeepsServing) {
  const uint16_t port = api_test::free_port();
  const std::string folder = frame_fixture::case_folder("api-descriptors");
  frame_fixture::write_file(folder + "/relay.cfg", api_test::relay_config(api_test::server_host, port));
  child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.cfg", "-o"}, {folder, {}, false});
  ASSERT_TRUE(api_test::wait_until([port]() {
    const int fd = api_test::connect_to(api_test::server_host, port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  })) << relay.out();
  raw_connection kept(port);
  kept.send_all(modify);
  ASSERT_EQ(kept.answers(1).size(), 1u);

  // A low limit, then more connections than it leaves room for: the rest wait in the backlog.
  const struct rlimit low = {64, 64};
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<raw_connection>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<raw_connection>(port));
  ASSERT_TRUE(relay.wait_for_output("Cannot accept an API connection: Too many open files:24; accepting again every 500 ms"))
      << relay.out();

  // A spinning accept loop would take a whole CPU; resting takes next to nothing.
  const double before = cpu_seconds(relay.pid());
  const auto window = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  kept.send_all(modify);  // what the relay already holds is still served
  const auto answers = kept.answers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  std::this_thread::sleep_until(start + window);
  EXPECT_LT(cpu_seconds(relay.pid()) - before, 0.5);

  flood.clear();
  EXPECT_TRUE(relay.wait_for_output("Accepting API connections again")) << relay.out();
  EXPECT_TRUE(api_test::wait_until([&]() { return api_test::request(port, "GET", "/nplugin-dr/v1/modify/AMFIP/A/2").status == 200; }));
  relay.send_signal(SIGTERM);
  ASSERT_TRUE(relay.wait_for_exit());
}
