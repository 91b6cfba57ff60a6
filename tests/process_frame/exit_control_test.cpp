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
