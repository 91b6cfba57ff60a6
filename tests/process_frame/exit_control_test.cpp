// Ending the process on a signal: status 0, and every line logged before the signal reaches
// the log file although the file sink buffers its lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"
#include "support/free_port.h"

TEST(ExitOnSignal, EndsWithStatusZeroAndFlushesTheLogFile) {
  const int line_count = 50;  // a few kilobytes: well within the file stream's buffer
  for (int signal : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::string folder = frame_fixture::case_folder("signal");
    child_process::child probe(frame_fixture::probe_program(),
                               {"frame_probe", "signal-exit", std::to_string(line_count)}, {folder, {}, false});
    ASSERT_TRUE(probe.wait_for_output("ready\n"));
    probe.send_signal(signal);
    ASSERT_TRUE(probe.wait_for_exit());
    EXPECT_EQ(probe.ending(), "exit 0");
    std::vector<std::string> texts = frame_fixture::message_texts(test_env::read_file(folder + "/plugin.log"));
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(line_count));
    EXPECT_EQ(texts.front(), "buffered line 1");
    EXPECT_EQ(texts.back(), "buffered line " + std::to_string(line_count));
  }
}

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
    child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.conf", "-o", "-r"},
                               {folder, {}, false});
    // The signal handling is in place once the API server's endpoint is initialised.
    ASSERT_TRUE(relay.wait_for_output("Initiate PLUGIN server endpoints done!\n")) << relay.out();
    EXPECT_NE(relay.out().find("    timestamp file .......: stamps.txt\n"), std::string::npos);
    EXPECT_TRUE(frame_fixture::file_exists(folder + "/stamps.txt"));

    // A broken pipe never ends the relay: had it not been ignored, it would end it first.
    relay.send_signal(SIGPIPE);
    relay.send_signal(signal);
    ASSERT_TRUE(relay.wait_for_exit());
    EXPECT_EQ(relay.ending(), "exit 0") << relay.err();
    // The console is flushed line by line, the file only at the end: both must hold the same.
    EXPECT_EQ(test_env::read_file(folder + "/plugin.log"), relay.out());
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
}

TEST(StartOrder, ASignalDuringTheConfigurationPhaseEndsTheRelayByThatSignal) {
  // A configuration file that is a FIFO without a writer holds the loader in its read, so
  // the signal surely arrives while the configuration is loading.
  for (int signal : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::string folder = frame_fixture::case_folder("loading");
    ASSERT_EQ(mkfifo((folder + "/relay.conf").c_str(), 0600), 0);
    child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.conf", "-o"},
                               {folder, {}, false});
    ASSERT_TRUE(relay.wait_for_output("Load plugin system configuration file(relay.conf)\n"));
    relay.send_signal(signal);
    ASSERT_TRUE(relay.wait_for_exit());
    EXPECT_EQ(relay.ending(), "signal " + std::to_string(signal));
  }
}

TEST(StartOrder, EndsWithStatusOneWhenTheLogFileCannotBeOpened) {
  std::string folder = frame_fixture::case_folder("nolog");
  ASSERT_EQ(mkdir((folder + "/plugin.log").c_str(), 0700), 0);  // a folder in the log file's place
  child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.conf", "-r"}, {folder, {}, false});
  ASSERT_TRUE(relay.wait_for_exit());
  EXPECT_EQ(relay.ending(), "exit 1");
  EXPECT_EQ(relay.err().rfind("Cannot set up logging: ", 0), 0u) << relay.err();
  EXPECT_NE(relay.err().find("./plugin.log"), std::string::npos) << relay.err();
}
