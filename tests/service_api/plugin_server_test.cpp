// The API server's set-up: the signal handling it installs, and what happens when its address
// cannot be served (the whole relay's part needs its N2 side: plugin_server_sctp_test.cpp).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "service_api/api_test_support.h"
#include "process_frame/signal_handlers.h"
#include "service_api/plugin_server.h"

namespace {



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
  api_test::occupied_port in_use;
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
    PLUGINApiServer server(Pistache::Address(c.host, Pistache::Port(c.port)), api_test::api_objects());
    std::string error;
    try {
      server.init(2);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

