// The health verdict of /healthz: each check alone, and every failing one named on one line;
// and the listener's answers made from its probes, unset ones included.

#include "service_api/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "service_api/api_test_support.h"

namespace {

TEST(HealthVerdict, NamesEveryFailingCheckInOrder) {
  struct health_case {
    bool n2, api;
    int64_t amf_list_size;
    double oldest_held_seconds, stall_seconds;
    bool every_amf_ejected;
    std::string reason;  // "ok": healthy
  };
  const health_case cases[] = {
      {true, true, 1, 0, 15, false, "ok"},
      {true, true, 3, 15, 15, false, "ok"},  // waited exactly the bound: not longer
      {true, true, 3, 15.001, 15, false, "uplink stalled"},
      {true, true, 3, 2, 1, false, "uplink stalled"},
      {true, true, 2, 0, 15, true, "no AMF available"},
      {false, true, 1, 0, 15, false, "N2 server not listening"},
      {true, false, 1, 0, 15, false, "API not listening"},
      {true, true, 0, 0, 15, false, "AMF list empty"},
      {true, true, 2, 20, 15, true, "uplink stalled; no AMF available"},
      {false, false, 0, 3600, 15, true,
       "N2 server not listening; API not listening; AMF list empty; uplink stalled; no AMF available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    health_inputs inputs;
    inputs.n2_listening = c.n2;
    inputs.api_listening = c.api;
    inputs.amf_list_size = c.amf_list_size;
    inputs.oldest_held_seconds = c.oldest_held_seconds;
    inputs.stall_seconds = c.stall_seconds;
    inputs.every_amf_ejected = c.every_amf_ejected;
    const health_verdict verdict = judge_health(inputs);
    EXPECT_EQ(verdict.healthy, c.reason == "ok");
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

// The listener asks its probes on every request; those main has not wired yet read as
// nothing held and no AMF ejected.
TEST(MetricsServer, AnswersFromItsProbes) {
  metrics_probes probes;
  probes.n2_listening = [] { return true; };
  probes.api_listening = [] { return true; };
  probes.amf_list_size = [] { return int64_t{2}; };
  probes.associations_up = [] { return int64_t{0}; };
  struct served_case {
    bool wired;
    int status;
    std::string health;
    std::string amf_line;  // a line /metrics must hold, or ""
  };
  const served_case cases[] = {
      {false, 200, "ok\n", ""},
      {true, 503, "uplink stalled; no AMF available\n", "plugin_amf_up{amf=\"127.0.0.1:9002\"} 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health);
    metrics_probes given = probes;
    if (c.wired) {
      given.uplink_held = [] { return int64_t{3}; };
      given.oldest_held_seconds = [] { return 11.0; };
      given.every_amf_ejected = [] { return true; };
      given.amf_states = [] {
        return std::vector<amf_application::amf_ejection::amf_state>{{"127.0.0.1:9002", false, 1}};
      };
    }
    const uint16_t port = api_test::free_port();
    n2_counters n2_counts;
    relay_counters relay_counts;
    api_counters api_counts;
    metrics_server server(Pistache::Address(api_test::server_host, Pistache::Port(port)),
                          metric_sets{n2_counts, relay_counts, api_counts}, given, 10);
    server.start();
    ASSERT_TRUE(api_test::wait_until_accepting(port));
    const api_test::http_answer health = api_test::request(port, "GET", "/healthz");
    EXPECT_EQ(health.status, c.status);
    EXPECT_EQ(health.body, c.health);
    const api_test::http_answer metrics = api_test::request(port, "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("# TYPE plugin_amf_up gauge\n"), std::string::npos);
    EXPECT_NE(metrics.body.find(c.wired ? "plugin_uplink_held 3\n" : "plugin_uplink_held 0\n"), std::string::npos);
    if (!c.amf_line.empty()) {
      EXPECT_NE(metrics.body.find(c.amf_line), std::string::npos);
    }
    server.shutdown();
  }
}

// The listener has the service API's cap and time-outs: a stalled scraper is closed, and at the
// cap the connection idle longest makes room for a new scrape.
TEST(MetricsServer, ClosesStalledScrapersAndMakesRoomAtTheCap) {
  service_api::api_limits limits;
  limits.header_timeout = std::chrono::seconds(1);
  metrics_probes probes;
  probes.n2_listening = [] { return true; };
  probes.api_listening = [] { return true; };
  probes.amf_list_size = [] { return int64_t{2}; };
  probes.associations_up = [] { return int64_t{0}; };
  const uint16_t port = api_test::free_port();
  n2_counters n2_counts;
  relay_counters relay_counts;
  api_counters api_counts;
  metrics_server server(Pistache::Address(api_test::server_host, Pistache::Port(port)),
                        metric_sets{n2_counts, relay_counts, api_counts}, probes, 10, limits, 2);
  server.start();
  ASSERT_TRUE(api_test::wait_until_accepting(port));
  api_test::raw_connection stalled(port);
  stalled.send_all("GET /metr");
  EXPECT_TRUE(stalled.closed_by_server());  // the head did not end within its time-out
  api_test::raw_connection idle(port);
  api_test::raw_connection idle_too(port);
  EXPECT_EQ(api_test::request(port, "GET", "/healthz").status, 200);  // over the cap of 2
  EXPECT_EQ(api_test::request(port, "GET", "/healthz").status, 200);
  server.shutdown();
}

}  // namespace

namespace {

// A TCP listener of the kernel's choosing on `address` (IPv4 or IPv6 literal); -1 when none.
int listen_on(const char* address, uint16_t& port) {
  struct sockaddr_storage storage {};
  socklen_t length;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

}  // namespace

// /healthz asks whether the API accepts on the address it was given, in either family and form.
TEST(MetricsHealthProbe, TheApiProbeReachesIpv4AndIpv6ListenersAsConfigured) {
  uint16_t v6_port = 0;
  const int v6 = listen_on("::1", v6_port);
  if (v6 < 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(tcp_port_accepts("::1", v6_port, 1000));
  EXPECT_TRUE(tcp_port_accepts("[::1]", v6_port, 1000));
  EXPECT_FALSE(tcp_port_accepts("localhost", v6_port, 1000));  // a name is not what the API listens on
  close(v6);
  uint16_t v4_port = 0;
  const int v4 = listen_on("127.0.0.1", v4_port);
  ASSERT_GE(v4, 0);
  EXPECT_TRUE(tcp_port_accepts("127.0.0.1", v4_port, 1000));
  EXPECT_TRUE(tcp_port_accepts("::ffff:127.0.0.1", v4_port, 1000));
  close(v4);
}

// Pistache reads "host:port": a bare IPv6 literal would lose its colons to the port.
TEST(MetricsHealthProbe, ListenersGetIpv6InBracketsAndEverythingElseAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"::1", "[::1]"}, {"::", "[::]"},
      {"[::1]", "[::1]"},         {"fd00::0:1", "[fd00::1]"}, {"localhost", "localhost"},
  };
  for (const auto& [given, host] : cases) EXPECT_EQ(listen_host(given), host) << given;
}
