// The whole relay's API side, which needs its N2 side and so a kernel SCTP stack: a relay whose
// API cannot be served ends with status 1 and says why; one that serves ends with 0 on SIGTERM
// and can start again on the same port at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "process_frame/child_process.h"
#include "process_frame/frame_fixture.h"
#include "service_api/api_test_support.h"

TEST(ApiServerInRelay, ARelayWhoseApiCannotBeServedEndsWithStatusOneAndSaysWhy) {
  api_test::occupied_port in_use;
  struct {
    const char* host;
    uint16_t port;
    const char* reason;
  } const cases[] = {
      {api_test::server_host, in_use.port(), "bind: Address already in use:98"},
      {"192.0.2.1", 8090, "bind: Cannot assign requested address:99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string folder = frame_fixture::case_folder("api-bind");
    frame_fixture::write_file(folder + "/relay.cfg", api_test::relay_config(c.host, c.port));
    child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.cfg", "-o"}, {folder, {}, false});
    ASSERT_TRUE(relay.wait_for_exit());
    EXPECT_EQ(relay.ending(), "exit 1");
    const std::string expected = std::string("Cannot start the service API on ") + c.host + ":" +
                                 std::to_string(c.port) + ": " + c.reason;
    EXPECT_NE(relay.out().find("[error] " + expected), std::string::npos) << relay.out();
    // Standard error carries the reason too, for a service manager's journal.
    EXPECT_NE(relay.err().find(std::string("plugin: cannot serve the API (HTTP) on ") + c.host + ":"), std::string::npos)
        << relay.err();
  }
}

TEST(ApiServerInRelay, ARelayServesItsApiEndsWithStatusZeroOnSigtermAndCanRestartOnThePortAtOnce) {
  const uint16_t port = api_test::free_port();
  // A connection still open when the relay ends is closed by the relay's side first, so the
  // second run finds it in TIME_WAIT on the port.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const std::string folder = frame_fixture::case_folder("api-serve");
    frame_fixture::write_file(folder + "/relay.cfg", api_test::relay_config(api_test::server_host, port));
    child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.cfg", "-o"}, {folder, {}, false});

    ASSERT_TRUE(api_test::wait_until_accepting(port)) << relay.out();
    const api_test::http_answer answer = api_test::request(port, "GET", "/nplugin-dr/v1/modify/AMFIP/A/8080");
    EXPECT_EQ(answer.status, 200);

    const int open_connection = api_test::connect_to(api_test::server_host, port);
    relay.send_signal(SIGTERM);
    ASSERT_TRUE(relay.wait_for_exit());
    close(open_connection);
    EXPECT_EQ(relay.ending(), "exit 0") << relay.out();
    // The configuration's NRF entry is the current AMF until the first change.
    EXPECT_NE(relay.out().find("old  amf_ip = (127.0.4.9), amf_port = (8282)"), std::string::npos) << relay.out();
    EXPECT_NE(relay.out().find("new  amf_ip = (A), amf_port = (8080)"), std::string::npos) << relay.out();
  }
}
