// The optional group PLUGIN.CLUSTER: this instance and its peers, the values refused and how,
// and their block of the configuration summary.

#include "process_frame/cluster_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"
#include "process_frame/plugin_config.h"

namespace {

using frame_fixture::load_plugin_extra;
using frame_fixture::message_texts;
using loaded = frame_fixture::loaded_config;

}  // namespace

TEST(ClusterConfig, TakesTheInstanceAndPeersAndShowsThemInTheSummary) {
  loaded l = load_plugin_extra(
      "CLUSTER: { INSTANCE = 2; PEERS = ( { INSTANCE = 0; API = \"127.0.0.5:8080\"; },"
      " { INSTANCE = 255; API = \"[::1]:9000\"; } ); };");
  ASSERT_EQ(l.result, config::load_ok);
  EXPECT_TRUE(l.cfg.cluster.present);
  EXPECT_EQ(l.cfg.cluster.instance, 2u);
  // Asserted rather than expected, because the lines below index both peers and a shorter list
  // would be read past its end.
  ASSERT_EQ(l.cfg.cluster.peers.size(), 2u);
  EXPECT_EQ(l.cfg.cluster.peers[0].instance, 0u);
  EXPECT_EQ(l.cfg.cluster.peers[0].host, "127.0.0.5");
  EXPECT_EQ(l.cfg.cluster.peers[0].port, 8080u);
  // The brackets of an IPv6 address stay in the host, and its own colons do not end it:
  // "[::1]:9000" gives "[::1]" and 9000.
  EXPECT_EQ(l.cfg.cluster.peers[1].host, "[::1]");
  EXPECT_EQ(l.cfg.cluster.peers[1].port, 9000u);

  std::size_t mark = test_env::log_mark();
  l.cfg.display();
  const std::vector<std::string> lines = message_texts(test_env::log_since(mark));
  const std::vector<std::string> block = {"", "- Cluster:", "    instance .............: 2",
                                          "    peer .................: instance 0, API 127.0.0.5:8080",
                                          "    peer .................: instance 255, API [::1]:9000"};
  // Without this, a summary shorter than the block would make lines.end() - block.size() point
  // before the first line.
  ASSERT_GE(lines.size(), block.size());
  // Compares only the last five lines: the block must close the summary, while the lines ahead of
  // it may change freely.
  EXPECT_EQ(std::vector<std::string>(lines.end() - block.size(), lines.end()), block);

  loaded without = load_plugin_extra("");
  ASSERT_EQ(without.result, config::load_ok);
  EXPECT_FALSE(without.cfg.cluster.present);
}

TEST(ClusterConfig, RefusesBadAndDuplicateValuesByName) {
  // Shared by three cases: a host name in place of an address, no port, and port 0.
  const std::string api = "Setting PLUGIN.CLUSTER.PEERS.[0].API must be an address and port, such as \"10.0.0.2:8080\"";
  struct refusal_case {
    std::string group;
    std::string line;
  } const cases[] = {
      {"CLUSTER = 1;", "Setting PLUGIN.CLUSTER must be a group"},
      {"CLUSTER: { };", "Setting PLUGIN.CLUSTER.INSTANCE is required"},
      {"CLUSTER: { INSTANCE = 256; };", "Setting PLUGIN.CLUSTER.INSTANCE must be a whole number from 0 to 255"},
      {"CLUSTER: { INSTANCE = 1; PEERS = [1]; };", "Setting PLUGIN.CLUSTER.PEERS must be a list of groups"},
      {"CLUSTER: { INSTANCE = 1; PEERS = ( { API = \"127.0.0.5:80\"; } ); };",
       "Setting PLUGIN.CLUSTER.PEERS.[0].INSTANCE is required"},
      {"CLUSTER: { INSTANCE = 1; PEERS = ( { INSTANCE = 2; API = \"peer-2:80\"; } ); };", api},
      {"CLUSTER: { INSTANCE = 1; PEERS = ( { INSTANCE = 2; API = \"127.0.0.5\"; } ); };", api},
      {"CLUSTER: { INSTANCE = 1; PEERS = ( { INSTANCE = 2; API = \"127.0.0.5:0\"; } ); };", api},
      {"CLUSTER: { INSTANCE = 1; PEERS = ( { INSTANCE = 1; API = \"127.0.0.5:80\"; } ); };",
       "Setting PLUGIN.CLUSTER.PEERS.[0]: instance 1 appears twice in the cluster"},
      {"CLUSTER: { INSTANCE = 1; PEERS = ( { INSTANCE = 2; API = \"127.0.0.5:80\"; },"
       " { INSTANCE = 2; API = \"127.0.0.6:80\"; } ); };",
       "Setting PLUGIN.CLUSTER.PEERS.[1]: instance 2 appears twice in the cluster"},
  };
  // 256 is one above the highest instance; the first test loads a peer with 255. A duplicate is
  // reported at the later entry: peer [0] when it repeats this instance, peer [1] when it repeats
  // peer [0].
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    EXPECT_EQ(l.result, config::load_unusable);
    // Searched for, not compared whole, since a log line opens with time and logger fields; the
    // prefix also pins the level.
    EXPECT_NE(l.log.find("[error] " + c.line), std::string::npos) << l.log;
    // The flag stays false even where INSTANCE itself is valid and only a peer is refused.
    EXPECT_FALSE(l.cfg.cluster.present);
  }
}

TEST(ClusterConfig, NamesAnUnknownSettingOfAPeerButStillLoads) {
  // APi differs from API in case alone, so setting names are matched exactly; as API is given too,
  // the peer is complete and the load succeeds.
  loaded l = load_plugin_extra("CLUSTER: { INSTANCE = 1; PEERS = ( { INSTANCE = 2; API = \"127.0.0.5:80\"; APi = 1; } ); };");
  ASSERT_EQ(l.result, config::load_ok);
  EXPECT_NE(l.log.find("Unknown setting APi in PLUGIN.CLUSTER.PEERS.[0] is ignored; known: INSTANCE, API"),
            std::string::npos)
      << l.log;
}
