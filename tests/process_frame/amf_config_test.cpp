// The optional group PLUGIN.AMF: the AMF list at start and the AMFs' uplink port, the values
// refused and how, and their block of the configuration summary.

#include "process_frame/amf_config.h"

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

// Loads small PLUGIN.AMF groups through the frame fixture and checks the parsed values together
// with the text the user sees. Accepted groups are followed into the last lines of the summary,
// refused ones into error lines naming the setting, with the defaults left in place.
TEST(AmfConfig, TakesTheListAndPortAndShowsThemInTheSummary) {
  struct value_case {
    std::string group;
    std::vector<std::string> addresses;
    uint32_t port;
    std::vector<std::string> block;  // the summary's last lines; none without the group
  };
  // Square brackets and parentheses are both accepted for the addresses: libconfig reads the first
  // as an array and the second as a list. An empty group still adds the block, with the default
  // port.
  const value_case cases[] = {
      {"", {}, 8282, {}},
      {"AMF: { };", {}, 8282,
       {"", "- AMFs:", "    addresses at start ...: none (until an AMF POSTs its list)", "    uplink port ..........: 8282"}},
      {"AMF: { ADDRESSES = [\"127.0.0.7\", \"127.0.0.8\"]; };", {"127.0.0.7", "127.0.0.8"}, 8282,
       {"", "- AMFs:", "    addresses at start ...: 127.0.0.7, 127.0.0.8", "    uplink port ..........: 8282"}},
      {"AMF: { ADDRESSES = (\"127.0.0.9\"); PORT = 9090; };", {"127.0.0.9"}, 9090,
       {"", "- AMFs:", "    addresses at start ...: 127.0.0.9", "    uplink port ..........: 9090"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    ASSERT_EQ(l.result, config::load_ok);
    EXPECT_EQ(l.cfg.amf.addresses, c.addresses);
    EXPECT_EQ(l.cfg.amf.port, c.port);

    std::size_t mark = test_env::log_mark();
    l.cfg.display();
    std::vector<std::string> lines = message_texts(test_env::log_since(mark));
    // Guards both branches: end()[-4] and the four-line block would otherwise reach before the
    // start of the vector.
    ASSERT_GE(lines.size(), 4u);
    if (c.block.empty()) {
      // The API block is its title and three values, so its title is fourth from the end when
      // nothing follows it.
      EXPECT_EQ(lines.end()[-4], "- API connections:");  // the summary ends as without the group
    } else {
      EXPECT_EQ(std::vector<std::string>(lines.end() - c.block.size(), lines.end()), c.block);
    }
  }
}

TEST(AmfConfig, RefusesEveryUnusableSettingByName) {
  const std::string list = "Setting PLUGIN.AMF.ADDRESSES must be a list of IPv4 or IPv6 addresses, such as [\"127.0.0.1\"]";
  const std::string port = "Setting PLUGIN.AMF.PORT must be a whole number from 1 to 65535";
  // A case lists each error line it must produce. The last one has two, so loading must go on
  // after the first bad setting. One bad entry, such as "amf-1" or the number 8, refuses the whole
  // list.
  struct refusal_case {
    std::string group;
    std::vector<std::string> lines;
  } const cases[] = {
      {"AMF = 1;", {"Setting PLUGIN.AMF must be a group"}},
      {"AMF: { ADDRESSES = \"127.0.0.7\"; };", {list}},
      {"AMF: { ADDRESSES = [\"127.0.0.7\", \"amf-1\"]; };", {list}},
      {"AMF: { ADDRESSES = (\"127.0.0.7\", 8); };", {list}},
      {"AMF: { PORT = 0; };", {port}},
      {"AMF: { PORT = \"8282\"; };", {port}},
      {"AMF: { ADDRESSES = [\"1.2.3\"]; PORT = 65536; };", {list, port}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    EXPECT_EQ(l.result, config::load_unusable);
    for (const auto& line : c.lines) EXPECT_NE(l.log.find("[error] " + line), std::string::npos) << line;
    // A refused group counts as absent, and a bad port such as 65536 never replaces the default.
    EXPECT_FALSE(l.cfg.amf.present);
    EXPECT_EQ(l.cfg.amf.port, 8282u);
  }
}
