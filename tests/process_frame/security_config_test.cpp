// The allow-list and TLS settings: what each takes, what is refused and how, and the summary.

#include "process_frame/security_config.h"

#include <gtest/gtest.h>

#include <libconfig.h++>
#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"
#include "process_frame/logger.h"
#include "support/test_env.h"

namespace {

// Feeds short configuration texts to config::load_security and checks the settings that come back,
// the lines it logs and the summary that config::display_security prints from them. read() wraps
// the text of a case in a PLUGIN group, parses it, runs the loader and returns its verdict, the
// settings and the log as one read_result. Log output is picked out by taking a mark just before
// an action and reading what was logged since, so a mark has to be taken before each action whose
// lines are checked.
struct read_result {
  bool usable = false;
  config::security_cfg_s security;
  std::string log;
};

// `plugin` is the text inside PLUGIN; `ngap` the text inside PLUGIN.INTERFACES.NGAP.
read_result read(const std::string& plugin, const std::string& ngap = "") {
  libconfig::Config cfg;
  // Both texts are pasted in as they stand, so each has to hold complete settings. On a syntax
  // error readString throws, and the test fails before the loader is reached.
  cfg.readString("PLUGIN: { " + plugin + " INTERFACES: { NGAP: { PORT = 1; " + ngap + " }; }; };");
  read_result r;
  const std::size_t mark = test_env::log_mark();
  r.usable = config::load_security(cfg.lookup("PLUGIN"), r.security);
  r.log = test_env::log_since(mark);
  return r;
}

TEST(SecurityConfig, AbsentSettingsLeaveEveryCheckOffAndTheSummaryUnchanged) {
  // Both groups are there but hold no security setting, so the presence of API or UPLINK alone
  // must not switch a check on.
  const read_result r = read("API: { IDLE_TIMEOUT = 5; }; UPLINK: { MODE = \"pipelined\"; };");
  ASSERT_TRUE(r.usable);
  EXPECT_FALSE(r.security.any());
  // A fresh mark leaves out what the load logged. The empty text below means that not even the
  // heading of the block is printed.
  const std::size_t mark = test_env::log_mark();
  config::display_security(Logger::config(), r.security);
  EXPECT_EQ(test_env::log_since(mark), "");
}

TEST(SecurityConfig, TakesEachSettingAndShowsItInTheSummary) {
  // One list is written as a libconfig array in square brackets and the other as a list in
  // parentheses, and both forms have to be taken. The entries mix single addresses with prefixes,
  // and IPv4 with IPv6.
  const read_result r = read(
      "API: { ALLOWED_SOURCES = [\"10.0.0.0/8\", \"192.0.2.7\"]; DOWNLINK_FROM_AMFS = true;"
      "       TLS = { CERTIFICATE = \"/c.pem\"; PRIVATE_KEY = \"/k.pem\"; CLIENT_CA = \"/ca.pem\"; }; };"
      "UPLINK: { TLS = { CA = \"/uca.pem\"; CERTIFICATE = \"/uc.pem\"; PRIVATE_KEY = \"/uk.pem\"; }; };",
      "ALLOWED_SOURCES = (\"127.0.0.2\", \"fd00::/64\");");
  ASSERT_TRUE(r.usable) << r.log;
  const config::security_cfg_s& s = r.security;
  EXPECT_EQ(s.api_sources.entries, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7"}));
  EXPECT_TRUE(s.downlink_from_amfs);
  // No setting in the text is called enabled: giving the TLS group is what turns it on.
  EXPECT_TRUE(s.api_tls.enabled);
  EXPECT_EQ(s.api_tls.client_ca, "/ca.pem");
  EXPECT_TRUE(s.uplink_tls.enabled);
  EXPECT_EQ(s.uplink_tls.private_key, "/uk.pem");
  EXPECT_EQ(s.n2_sources.entries, (std::vector<std::string>{"127.0.0.2", "fd00::/64"}));
  const std::size_t mark = test_env::log_mark();
  config::display_security(Logger::config(), s);
  const std::vector<std::string> lines = frame_fixture::message_texts(test_env::log_since(mark));
  // The whole block is compared, so order, padding and the empty line before the heading all
  // count.
  const std::vector<std::string> expected = {"",
                                             "- Security:",
                                             "    API sources ..........: 10.0.0.0/8, 192.0.2.7",
                                             "    downlinks from AMFs ..: true",
                                             "    API TLS certificate ..: /c.pem",
                                             "    API TLS key ..........: /k.pem",
                                             "    API TLS client CA ....: /ca.pem",
                                             "    uplink TLS CA ........: /uca.pem",
                                             "    uplink TLS certificate: /uc.pem",
                                             "    uplink TLS key .......: /uk.pem",
                                             "    N2 sources ...........: 127.0.0.2, fd00::/64"};
  EXPECT_EQ(lines, expected);
}

TEST(SecurityConfig, AnEmptyListIsTakenWithAWarningAndAllowsNobody) {
  const read_result r = read("", "ALLOWED_SOURCES = [];");
  ASSERT_TRUE(r.usable);
  // An absent list and an empty one both have no entries. The flag tells them apart: absent leaves
  // the check off, empty shuts out every source.
  EXPECT_TRUE(r.security.n2_sources.given);
  EXPECT_TRUE(r.security.n2_sources.entries.empty());
  EXPECT_NE(r.log.find("Setting PLUGIN.INTERFACES.NGAP.ALLOWED_SOURCES is empty: no source may connect"),
            std::string::npos);
}

TEST(SecurityConfig, RefusesEveryUnusableSettingByName) {
  struct refusal_case {
    std::string plugin, ngap;
    std::string line;
  };
  // Entries are counted from 1, so a bad second entry is reported as entry 2. A certificate
  // without its key is a missing key under API, but a broken pair under UPLINK.
  const refusal_case cases[] = {
      {"API: { ALLOWED_SOURCES = \"10.0.0.0/8\"; };", "", "Setting PLUGIN.API.ALLOWED_SOURCES must be a list"},
      {"API: { ALLOWED_SOURCES = [\"10.0.0.0/33\"]; };", "", "Setting PLUGIN.API.ALLOWED_SOURCES entry 1 must be an address"},
      {"", "ALLOWED_SOURCES = (\"127.0.0.1\", \"gnb.example\");",
       "Setting PLUGIN.INTERFACES.NGAP.ALLOWED_SOURCES entry 2 must be an address"},
      {"", "ALLOWED_SOURCES = (\"127.0.0.1\", 7);", "Setting PLUGIN.INTERFACES.NGAP.ALLOWED_SOURCES entry 2 must be an address"},
      {"API: { DOWNLINK_FROM_AMFS = 1; };", "", "Setting PLUGIN.API.DOWNLINK_FROM_AMFS must be true or false"},
      {"API: { TLS = \"on\"; };", "", "Setting PLUGIN.API.TLS must be a group"},
      {"API: { TLS = { CERTIFICATE = \"/c.pem\"; }; };", "", "Setting PLUGIN.API.TLS.PRIVATE_KEY is missing"},
      {"API: { TLS = { CERTIFICATE = \"\"; PRIVATE_KEY = \"/k\"; }; };", "",
       "Setting PLUGIN.API.TLS.CERTIFICATE must be the path of a PEM file"},
      {"UPLINK: { TLS = { CERTIFICATE = \"/c\"; PRIVATE_KEY = \"/k\"; }; };", "", "Setting PLUGIN.UPLINK.TLS.CA is missing"},
      {"UPLINK: { TLS = { CA = \"/ca\"; CERTIFICATE = \"/c\"; }; };", "",
       "Settings PLUGIN.UPLINK.TLS.CERTIFICATE and PRIVATE_KEY go together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + c.ngap);
    const read_result r = read(c.plugin, c.ngap);
    EXPECT_FALSE(r.usable);
    // The prefix pins the level of the line. The search matches part of a line, so an expected
    // text may stop before the message ends.
    EXPECT_NE(r.log.find("[error] " + c.line), std::string::npos) << r.log;
    // A refusal leaves no check on, not even for the lists whose first entry was good.
    EXPECT_FALSE(r.security.any());
  }
}

}  // namespace
