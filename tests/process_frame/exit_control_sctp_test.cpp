// The relay binary's start and end where it needs its N2 side, which only a kernel SCTP stack
// gives: status 0 and every line kept on a signal, status 1 and a line on standard error when
// the service API or the N2 server cannot be served.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"
#include "support/free_port.h"

namespace {

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

TEST(ExitOnSignal, TheRunningRelayEndsWithStatusZeroAndKeepsEveryLine) {
  for (int signal : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::string folder = frame_fixture::case_folder("relay");
    std::string sbi = "    SBI: { INTERFACE_NAME = \"lo\"; IPV4_ADDRESS = \"127.0.1.10\"; PORT = " +
                      std::to_string(test_env::free_port("127.0.1.10")) + "; };\n";
    frame_fixture::write_file(folder + "/relay.conf",
                              "PLUGIN: {\n  ALGORITHM = \"OMF\";\n  TIMESTAMP_FILE = \"stamps.txt\";\n"
                              "  INTERFACES: {\n"
                              "    NGAP: { INTERFACE_NAME = \"lo\"; IPV4_ADDRESS = \"127.0.1.9\"; PORT = 0; };\n" +
                                  sbi +
                                  "    NRF: { INTERFACE_NAME = \"lo\"; IPV4_ADDRESS = \"127.0.1.11\"; PORT = 8282; };\n"
                                  "  };\n};\n");
    frame_fixture::write_file(folder + "/stamps.txt", "left from an earlier run\n");
    child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.conf", "-o", "-r"},
                               {folder, {}, false});
    // The signal handling is in place once the API server's endpoint is initialised.
    ASSERT_TRUE(relay.wait_for_output("Initiate PLUGIN server endpoints done!\n")) << relay.out();
    EXPECT_NE(relay.out().find("    timestamp file .......: stamps.txt\n"), std::string::npos);
    EXPECT_EQ(test_env::read_file(folder + "/stamps.txt"), "");  // truncated at start

    // What the console shows before the signal was logged before it: the file must keep it.
    const std::regex socket_diagnostic("ptr->getSocket\\(\\) = [0-9]+ ");
    const std::string seen = relay.out();
    const std::string before_signal =
        std::regex_replace(seen.substr(0, seen.rfind('\n') + 1), socket_diagnostic, "");  // whole lines only

    // A broken pipe never ends the relay: had it not been ignored, it would end it first.
    relay.send_signal(SIGPIPE);
    relay.send_signal(signal);
    ASSERT_TRUE(relay.wait_for_exit());
    EXPECT_EQ(relay.ending(), "exit 0") << relay.err();
    // The console is flushed line by line, the file only at the end. Every line logged before
    // the signal is in both; a line that another thread logs while the relay ends may reach
    // one sink and not the other, and two threads that log at once may reach the two sinks in
    // either order, so neither the order nor those last lines are compared.
    const std::vector<std::string> in_file = sorted_lines(test_env::read_file(folder + "/plugin.log"));
    for (const std::string& line : sorted_lines(before_signal)) {
      EXPECT_TRUE(std::binary_search(in_file.begin(), in_file.end(), line)) << "missing from plugin.log: " << line;
    }
    const std::vector<std::string> on_console = sorted_lines(std::regex_replace(relay.out(), socket_diagnostic, ""));
    for (const std::string& line : in_file) {
      EXPECT_TRUE(std::binary_search(on_console.begin(), on_console.end(), line)) << "not on the console: " << line;
    }
  }
}

TEST(StartOrder, EndsWithStatusOneWhenTheServiceApiCannotServe) {
  // 10.255.255.1 is not an address of this host, so the API server cannot bind it.
  std::string folder = frame_fixture::case_folder("nosbi");
  frame_fixture::write_file(folder + "/relay.conf",
                            "PLUGIN: { INTERFACES: {\n"
                            "  NGAP: { IPV4_ADDRESS = \"127.0.1.9\"; PORT = 0; };\n"
                            "  SBI: { IPV4_ADDRESS = \"10.255.255.1\"; PORT = 8090; };\n"
                            "  NRF: { IPV4_ADDRESS = \"127.0.1.11\"; PORT = 8282; };\n"
                            "}; };\n");
  child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.conf", "-r"}, {folder, {}, false});
  ASSERT_TRUE(relay.wait_for_exit());
  EXPECT_EQ(relay.ending(), "exit 1");
  std::string log = test_env::read_file(folder + "/plugin.log");
  EXPECT_NE(log.find("] [plugin_app] [error] Cannot start the service API on 10.255.255.1:8090: "), std::string::npos)
      << log;
  EXPECT_EQ(relay.err().rfind("plugin: cannot serve the API (HTTP) on 10.255.255.1:8090: bind: ", 0), 0u) << relay.err();
}

namespace {

// Holds a bound SCTP socket on 127.0.0.1, so that the port is in use for the relay's N2 side.
class occupied_sctp_port {
 public:
  occupied_sctp_port() {
    fd_ = socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot occupy an SCTP port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~occupied_sctp_port() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace

// A relay that cannot serve N2 serves no gNB: it ends with status 1 before its API starts, and
// says why on standard error whatever the logging switches.
TEST(StartOrder, EndsWithStatusOneWhenTheN2ServerCannotListen) {
  occupied_sctp_port in_use;
  const uint16_t api_port = test_env::free_port();
  for (bool logging : {true, false}) {
    SCOPED_TRACE(logging ? "with -r" : "without -o/-r");
    std::string folder = frame_fixture::case_folder("non2");
    frame_fixture::write_file(folder + "/relay.conf",
                              "PLUGIN: { INTERFACES: {\n"
                              "  NGAP: { IPV4_ADDRESS = \"127.0.0.1\"; PORT = " + std::to_string(in_use.port()) + "; };\n"
                              "  SBI: { IPV4_ADDRESS = \"127.0.0.1\"; PORT = " + std::to_string(api_port) + "; };\n"
                              "  NRF: { IPV4_ADDRESS = \"127.0.1.11\"; PORT = 8282; };\n"
                              "}; };\n");
    std::vector<std::string> argv = {"plugin", "-c", "relay.conf"};
    if (logging) argv.push_back("-r");
    child_process::child relay(frame_fixture::relay_program(), argv, {folder, {}, false});
    ASSERT_TRUE(relay.wait_for_exit());
    EXPECT_EQ(relay.ending(), "exit 1");
    EXPECT_EQ(relay.err(), "plugin: cannot serve N2 (SCTP) on 127.0.0.1:" + std::to_string(in_use.port()) +
                               ": bind: Address already in use\n");
    if (!logging) {
      EXPECT_FALSE(frame_fixture::file_exists(folder + "/plugin.log"));
      continue;
    }
    std::string log = test_env::read_file(folder + "/plugin.log");
    EXPECT_NE(log.find("] [sctp   ] [error] Socket bind: Address already in use:98\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] [sctp   ] [error] Cannot serve N2 on 127.0.0.1:" + std::to_string(in_use.port()) +
                       ", stopping\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Initiate PLUGIN server endpoints"), std::string::npos) << log;
  }
}
