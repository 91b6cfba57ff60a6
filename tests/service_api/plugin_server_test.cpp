// The API server's set-up: the signal handling it installs, and what happens when its address
// cannot be served, in the server itself and in the whole relay.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "process_frame/child_process.h"
#include "process_frame/frame_fixture.h"
#include "service_api/api_test_support.h"
#include "service_api/plugin_server.h"

namespace {

// Holds a listening socket on server_host, so that the port is in use.
class occupied_port {
 public:
  occupied_port() : port_(api_test::free_port()) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    inet_pton(AF_INET, api_test::server_host, &address.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot occupy a port");
    }
  }
  ~occupied_port() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  int fd_ = -1;
};

}  // namespace

TEST(ApiServerSignals, TheFourSignalsGetTheHandlerWithEachOtherBlockedAndNoFlags) {
  const int handled[] = {SIGQUIT, SIGINT, SIGTERM, SIGHUP};
  for (int signal : handled) ::signal(signal, SIG_DFL);
  setUpUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP});
  for (int signal : handled) {
    SCOPED_TRACE(signal);
    struct sigaction installed {};
    ASSERT_EQ(sigaction(signal, nullptr, &installed), 0);
    EXPECT_EQ(installed.sa_handler, &sigHandler);
    EXPECT_EQ(installed.sa_flags & ~0x04000000, 0);  // the C library may add its own restorer flag
    for (int other : handled) EXPECT_EQ(sigismember(&installed.sa_mask, other), 1) << other;
    EXPECT_EQ(sigismember(&installed.sa_mask, SIGUSR1), 0);
  }
  struct sigaction other {};
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &other), 0);
  EXPECT_NE(other.sa_handler, &sigHandler);
}

TEST(ApiServerInit, RefusesAnAddressThatCannotBeServedWithTheSystemsText) {
  occupied_port in_use;
  struct {
    const char* host;
    uint16_t port;
    const char* error;
  } const cases[] = {
      {api_test::server_host, in_use.port(), "bind: Address already in use:98"},
      {"192.0.2.1", 8090, "bind: Cannot assign requested address:99"},  // not an address of this host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    PLUGINApiServer server(Pistache::Address(c.host, Pistache::Port(c.port)));
    std::string error;
    try {
      server.init(2);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(ApiServerInRelay, ARelayWhoseApiCannotBeServedEndsWithStatusOneAndSaysWhy) {
  occupied_port in_use;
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

    ASSERT_TRUE(api_test::wait_until([port]() {
      const int fd = api_test::connect_to(api_test::server_host, port);
      if (fd >= 0) close(fd);
      return fd >= 0;
    })) << relay.out();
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
