// The optional group PLUGIN.API: the service API's idle time-out and connection cap, their
// defaults, the values refused and how, and their block of the configuration summary.

#include "process_frame/api_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"
#include "process_frame/plugin_config.h"

namespace {

using frame_fixture::config_text;
using frame_fixture::message_texts;

using frame_fixture::load_plugin_extra;
using loaded = frame_fixture::loaded_config;

}  // namespace

// Loads PLUGIN.API groups through the frame fixture, with settings given, left out or unusable,
// and checks the resulting limits. Accepted values must also appear in the summary, while refused
// ones must each be named in the log and leave the defaults standing.
TEST(ApiConfig, TakesEachSettingAndShowsTheLimitsInTheSummary) {
  struct value_case {
    std::string group;
    uint32_t idle_timeout, header_timeout, max_connections;
  };
  // Settings left out keep 60, 10 and 256, and their order in the group does not matter. The
  // limits 1, 86400 and 65536 are themselves accepted, and 86400L shows that a 64-bit libconfig
  // integer is taken like a plain one.
  const value_case cases[] = {
      {"", 60, 10, 256},
      {"API: { };", 60, 10, 256},
      {"API: { IDLE_TIMEOUT = 5; };", 5, 10, 256},
      {"API: { HEADER_TIMEOUT = 2; };", 60, 2, 256},
      {"API: { MAX_CONNECTIONS = 1; IDLE_TIMEOUT = 86400L; HEADER_TIMEOUT = 86400; };", 86400, 86400, 1},
      {"API: { MAX_CONNECTIONS = 65536; };", 60, 10, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    ASSERT_EQ(l.result, config::load_ok);
    EXPECT_EQ(l.cfg.api.idle_timeout_seconds, c.idle_timeout);
    EXPECT_EQ(l.cfg.api.max_connections, c.max_connections);
    EXPECT_EQ(l.cfg.api.header_timeout_seconds, c.header_timeout);

    // The mark is set after loading, so the lines compared come from display() and not from the
    // load.
    std::size_t mark = test_env::log_mark();
    l.cfg.display();
    std::vector<std::string> lines = message_texts(test_env::log_since(mark));
    const std::vector<std::string> block = {
        "", "- API connections:", "    idle timeout .........: " + std::to_string(c.idle_timeout) + " s",
        "    header timeout .......: " + std::to_string(c.header_timeout) + " s",
        "    max connections ......: " + std::to_string(c.max_connections)};
    ASSERT_GE(lines.size(), block.size());
    // Compares the tail, so this block must stay last when no AMF group is given. A block added
    // after it breaks this test and the matching check for AMF.
    EXPECT_EQ(std::vector<std::string>(lines.end() - block.size(), lines.end()), block);
  }
}

TEST(ApiConfig, RefusesEveryUnusableSettingByName) {
  struct refusal_case {
    std::string group;
    std::vector<std::string> lines;
  };
  const std::string idle = "Setting PLUGIN.API.IDLE_TIMEOUT must be a whole number from 1 to 86400";
  const std::string cap = "Setting PLUGIN.API.MAX_CONNECTIONS must be a whole number from 1 to 65536";
  // 4294967552 is 2^32 + 256, which cut to 32 bits would be the valid cap 256, so the range must
  // be checked before narrowing. Likewise 1.5 is not rounded and "60" is not converted. The case
  // with -1 and 65537 expects both lines from one load.
  const refusal_case cases[] = {
      {"API = 60;", {"Setting PLUGIN.API must be a group"}},
      {"API: { IDLE_TIMEOUT = 0; };", {idle}},
      {"API: { IDLE_TIMEOUT = \"60\"; };", {idle}},
      {"API: { IDLE_TIMEOUT = 1.5; };", {idle}},
      {"API: { MAX_CONNECTIONS = 0; };", {cap}},
      {"API: { MAX_CONNECTIONS = 4294967552L; };", {cap}},
      {"API: { IDLE_TIMEOUT = -1; MAX_CONNECTIONS = 65537; };", {idle, cap}},
      {"API: { HEADER_TIMEOUT = 0; };", {"Setting PLUGIN.API.HEADER_TIMEOUT must be a whole number from 1 to 86400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    EXPECT_EQ(l.result, config::load_unusable);
    for (const auto& line : c.lines) EXPECT_NE(l.log.find("[error] " + line), std::string::npos) << line;
    // Checked in each case, so a refused value is never stored, not even when the other setting
    // was the faulty one.
    EXPECT_EQ(l.cfg.api.idle_timeout_seconds, 60u);
    EXPECT_EQ(l.cfg.api.max_connections, 256u);
  }
}
