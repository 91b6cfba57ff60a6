// The optional group PLUGIN.UPLINK: the values it takes, the ones it refuses and how it says
// so, and its block of the configuration summary.

#include "process_frame/uplink_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"
#include "process_frame/plugin_config.h"

namespace {

using frame_fixture::config_text;
using frame_fixture::message_texts;

using frame_fixture::load_plugin_extra;
using loaded = frame_fixture::loaded_config;

// The texts of the error lines of a load's log.
std::vector<std::string> error_texts(const std::string& log) {
  std::vector<std::string> errors;
  // Each search starts one character past the last hit, so the loop moves on and collects the
  // errors in the order they were logged.
  for (std::size_t at = log.find("[error] "); at != std::string::npos; at = log.find("[error] ", at + 1)) {
    // The 8 is the length of "[error] ". If the last line has no newline, end is npos and the
    // length becomes huge, which substr cuts to the rest of the log.
    std::size_t end = log.find('\n', at);
    errors.push_back(log.substr(at + 8, end - at - 8));
  }
  return errors;
}

// The summary lines that follow the fixed blocks and the optional ones before the group's.
std::vector<std::string> uplink_summary(config::plugin_config& cfg) {
  // The mark is taken after the load, so the warnings and errors of the load stay out of the
  // summary.
  std::size_t mark = test_env::log_mark();
  cfg.display();
  std::vector<std::string> lines = message_texts(test_env::log_since(mark));
  // rfind with position 0 can match only at the start of the line, which makes this a starts-with
  // test that ignores the value after the name.
  auto omf_slots = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("    omf slots", 0) == 0; });
  // EXPECT is used because the ASSERT macros return without a value and so can't be used in a
  // function that returns a vector.
  EXPECT_NE(omf_slots, lines.end());
  // The service API's block, always shown, ends the summary after an empty line.
  auto api_block = std::find(lines.begin(), lines.end(), "- API connections:");
  EXPECT_NE(api_block, lines.end());
  // The range runs from the line after "omf slots" up to, but not including, the empty line before
  // the API block. Without an UPLINK block those two places are the same and the result is empty.
  // With one, the result begins with the empty line that precedes "- Uplink:".
  return std::vector<std::string>(omf_slots == lines.end() ? lines.end() : omf_slots + 1,
                                  api_block == lines.end() ? lines.end() : api_block - 1);
}

}  // namespace

// Each row gives the text of a group, the values expected after the load and the exact lines of
// its block. The row without a group and the row with an empty one expect the same values, but
// only the second expects a block.
TEST(UplinkConfig, TakesEverySettingAndShowsTheGroupOnlyWhenPresent) {
  struct value_case {
    std::string group;
    config::uplink_mode mode;
    config::uplink_http http;
    // The rows fill these by position: 8, 100, 4096, 5 means 8 connections, 100 streams, a queue
    // limit of 4096 and 5 down seconds.
    uint32_t connections, streams, queue_limit, down_seconds;
    std::vector<std::string> summary;
    // The members from here on have defaults and stand last, so a row that doesn't touch routing
    // can end at its summary. A new member without a default would have to go before them and be
    // added to every row.
    config::uplink_routing routing = config::uplink_routing::rotation;
    config::uplink_non_ue non_ue = config::uplink_non_ue::rotation;
    uint32_t bindings_limit = 1000000;
  };
  // The pipelined row takes settings at the edges of their ranges: 1 connection, 1000 streams, a
  // queue limit of 1048576 and 0 down seconds. Its 1000L is a 64-bit libconfig integer, so both
  // integer sizes have to be read. The line "failure wait ms" is expected only in the last row,
  // which has both ROUTING = "ue-sticky" and NON_UE = "all".
  const value_case cases[] = {
      {"", config::uplink_mode::synchronous, config::uplink_http::http1_1, 8, 100, 4096, 5, {}},
      {"UPLINK: { };",
       config::uplink_mode::synchronous,
       config::uplink_http::http1_1,
       8, 100, 4096, 5,
       {"", "- Uplink:", "    mode .................: synchronous", "    http .................: 1.1",
        "    connections per amf ..: 8", "    streams per amf ......: 100", "    queue limit ..........: 4096",
        "    amf down seconds .....: 5", "    eject after failures .: 3",
        "    eject max seconds ....: 300", "    stall seconds ........: 15", "    routing ..............: rotation",
        "    non ue ...............: rotation", "    bindings limit .......: 1000000", "    ng setup wait ms .....: 2000"}},
      {"UPLINK: { MODE = \"pipelined\"; HTTP = \"2\"; CONNECTIONS_PER_AMF = 1; STREAMS_PER_AMF = 1000L;\n"
       "          QUEUE_LIMIT = 1048576; AMF_DOWN_SECONDS = 0; };",
       config::uplink_mode::pipelined,
       config::uplink_http::http2,
       1, 1000, 1048576, 0,
       {"", "- Uplink:", "    mode .................: pipelined", "    http .................: 2",
        "    connections per amf ..: 1", "    streams per amf ......: 1000", "    queue limit ..........: 1048576",
        "    amf down seconds .....: 0", "    eject after failures .: 3",
        "    eject max seconds ....: 300", "    stall seconds ........: 15", "    routing ..............: rotation",
        "    non ue ...............: rotation", "    bindings limit .......: 1000000", "    ng setup wait ms .....: 2000"}},
      {"UPLINK: { ROUTING = \"ue-sticky\"; NON_UE = \"all\"; BINDINGS_LIMIT = 100000000; };",
       config::uplink_mode::synchronous,
       config::uplink_http::http1_1,
       8, 100, 4096, 5,
       {"", "- Uplink:", "    mode .................: synchronous", "    http .................: 1.1",
        "    connections per amf ..: 8", "    streams per amf ......: 100", "    queue limit ..........: 4096",
        "    amf down seconds .....: 5", "    eject after failures .: 3",
        "    eject max seconds ....: 300", "    stall seconds ........: 15", "    routing ..............: ue-sticky",
        "    non ue ...............: all", "    bindings limit .......: 100000000", "    ng setup wait ms .....: 2000",
        "    failure wait ms ......: 1000"},
       config::uplink_routing::ue_sticky, config::uplink_non_ue::all, 100000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    // A failed ASSERT ends the whole test, so later rows are not run. The checks below are EXPECTs
    // and report every difference within a row.
    ASSERT_EQ(l.result, config::load_ok);
    EXPECT_EQ(error_texts(l.log), std::vector<std::string>{});
    // The flag follows the group itself, not its contents: "UPLINK: { };" counts as present
    // although it sets nothing.
    EXPECT_EQ(l.cfg.uplink.present, !c.group.empty());
    EXPECT_EQ(l.cfg.uplink.mode, c.mode);
    EXPECT_EQ(l.cfg.uplink.http, c.http);
    EXPECT_EQ(l.cfg.uplink.connections_per_amf, c.connections);
    EXPECT_EQ(l.cfg.uplink.streams_per_amf, c.streams);
    EXPECT_EQ(l.cfg.uplink.queue_limit, c.queue_limit);
    EXPECT_EQ(l.cfg.uplink.amf_down_seconds, c.down_seconds);
    EXPECT_EQ(l.cfg.uplink.routing, c.routing);
    EXPECT_EQ(l.cfg.uplink.non_ue, c.non_ue);
    EXPECT_EQ(l.cfg.uplink.bindings_limit, c.bindings_limit);
    EXPECT_EQ(uplink_summary(l.cfg), c.summary);
  }
}

// Each row holds a group that must make the load unusable, with the full list of errors it must
// log. Most rows break one setting by type, by spelling or by a value just outside its range.
TEST(UplinkConfig, RefusesEveryUnusableSettingByName) {
  const std::string mode_words = "must be \"synchronous\" or \"pipelined\"";
  struct refusal_case {
    std::string group;
    std::vector<std::string> errors;
  };
  // Words are matched with their case, so "Pipelined" is refused, and numbers by type, so 4096.0
  // and "8" are refused too. 4294967297L is 2^32 + 1: cut to 32 bits it would become 1 and pass as
  // a valid queue limit, so the range has to be checked on the full value.
  const refusal_case cases[] = {
      {"UPLINK = 5;", {"Setting PLUGIN.UPLINK must be a group"}},
      {"UPLINK: { MODE = \"Pipelined\"; };", {"Setting PLUGIN.UPLINK.MODE " + mode_words}},
      {"UPLINK: { MODE = 1; };", {"Setting PLUGIN.UPLINK.MODE " + mode_words}},
      {"UPLINK: { HTTP = 2; };", {"Setting PLUGIN.UPLINK.HTTP must be \"1.1\" or \"2\""}},
      {"UPLINK: { HTTP = \"2.0\"; };", {"Setting PLUGIN.UPLINK.HTTP must be \"1.1\" or \"2\""}},
      {"UPLINK: { CONNECTIONS_PER_AMF = 0; };",
       {"Setting PLUGIN.UPLINK.CONNECTIONS_PER_AMF must be a whole number from 1 to 1024"}},
      {"UPLINK: { CONNECTIONS_PER_AMF = \"8\"; };",
       {"Setting PLUGIN.UPLINK.CONNECTIONS_PER_AMF must be a whole number from 1 to 1024"}},
      {"UPLINK: { STREAMS_PER_AMF = 1001; };",
       {"Setting PLUGIN.UPLINK.STREAMS_PER_AMF must be a whole number from 1 to 1000"}},
      {"UPLINK: { QUEUE_LIMIT = 4096.0; };",
       {"Setting PLUGIN.UPLINK.QUEUE_LIMIT must be a whole number from 1 to 1048576"}},
      {"UPLINK: { AMF_DOWN_SECONDS = -1; };",
       {"Setting PLUGIN.UPLINK.AMF_DOWN_SECONDS must be a whole number from 0 to 86400"}},
      {"UPLINK: { QUEUE_LIMIT = 4294967297L; };",
       {"Setting PLUGIN.UPLINK.QUEUE_LIMIT must be a whole number from 1 to 1048576"}},
      {"UPLINK: { ROUTING = \"sticky\"; };",
       {"Setting PLUGIN.UPLINK.ROUTING must be \"rotation\" or \"ue-sticky\""}},
      {"UPLINK: { NON_UE = \"All\"; };", {"Setting PLUGIN.UPLINK.NON_UE must be \"rotation\" or \"all\""}},
      {"UPLINK: { BINDINGS_LIMIT = 0; };",
       {"Setting PLUGIN.UPLINK.BINDINGS_LIMIT must be a whole number from 1 to 100000000"}},
      {"UPLINK: { EJECT_AFTER_FAILURES = 0; };",
       {"Setting PLUGIN.UPLINK.EJECT_AFTER_FAILURES must be a whole number from 1 to 1000"}},
      {"UPLINK: { EJECT_AFTER_FAILURES = 1001; };",
       {"Setting PLUGIN.UPLINK.EJECT_AFTER_FAILURES must be a whole number from 1 to 1000"}},
      {"UPLINK: { EJECT_MAX_SECONDS = 0; };",
       {"Setting PLUGIN.UPLINK.EJECT_MAX_SECONDS must be a whole number from 1 to 86400"}},
      {"UPLINK: { EJECT_MAX_SECONDS = 86401; };",
       {"Setting PLUGIN.UPLINK.EJECT_MAX_SECONDS must be a whole number from 1 to 86400"}},
      {"UPLINK: { STALL_SECONDS = 0; };", {"Setting PLUGIN.UPLINK.STALL_SECONDS must be a whole number from 1 to 3600"}},
      {"UPLINK: { STALL_SECONDS = 3601; };",
       {"Setting PLUGIN.UPLINK.STALL_SECONDS must be a whole number from 1 to 3600"}},
      {"UPLINK: { NG_SETUP_WAIT_MS = 0; };",
       {"Setting PLUGIN.UPLINK.NG_SETUP_WAIT_MS must be a whole number from 1 to 60000"}},
      {"UPLINK: { NG_SETUP_WAIT_MS = \"2000\"; };",
       {"Setting PLUGIN.UPLINK.NG_SETUP_WAIT_MS must be a whole number from 1 to 60000"}},
      {"UPLINK: { FAN_OUT_FAILURE_WAIT_MS = 0; };",
       {"Setting PLUGIN.UPLINK.FAN_OUT_FAILURE_WAIT_MS must be a whole number from 1 to 60000"}},
      {"UPLINK: { FAN_OUT_FAILURE_WAIT_MS = 60001; };",
       {"Setting PLUGIN.UPLINK.FAN_OUT_FAILURE_WAIT_MS must be a whole number from 1 to 60000"}},
      {"UPLINK: { MODE = \"pipelined\"; ENGINE_THREADS = 0; };",
       {"Setting PLUGIN.UPLINK.ENGINE_THREADS must be a whole number from 1 to 16"}},
      {"UPLINK: { MODE = \"pipelined\"; ENGINE_THREADS = 17; };",
       {"Setting PLUGIN.UPLINK.ENGINE_THREADS must be a whole number from 1 to 16"}},
      {"UPLINK: { MODE = \"pipelined\"; ENGINE_THREADS = \"4\"; };",
       {"Setting PLUGIN.UPLINK.ENGINE_THREADS must be a whole number from 1 to 16"}},
      // The synchronous engine has no thread of its own to share out.
      {"UPLINK: { ENGINE_THREADS = 2; };", {"Setting PLUGIN.UPLINK.ENGINE_THREADS needs MODE = \"pipelined\""}},
      // The cap of an ejection below its base time.
      {"UPLINK: { AMF_DOWN_SECONDS = 20; EJECT_MAX_SECONDS = 10; };",
       {"Setting PLUGIN.UPLINK.EJECT_MAX_SECONDS (10) must be at least AMF_DOWN_SECONDS (20)"}},
      // An unusable base time is reported alone, not compared with the cap as well.
      {"UPLINK: { AMF_DOWN_SECONDS = 90000; EJECT_MAX_SECONDS = 10; };",
       {"Setting PLUGIN.UPLINK.AMF_DOWN_SECONDS must be a whole number from 0 to 86400"}},
      // One start names every unusable setting.
      {"UPLINK: { MODE = \"fast\"; QUEUE_LIMIT = 0; };",
       {"Setting PLUGIN.UPLINK.MODE " + mode_words,
        "Setting PLUGIN.UPLINK.QUEUE_LIMIT must be a whole number from 1 to 1048576"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    EXPECT_EQ(l.result, config::load_unusable);
    // The whole list is compared, so an extra error fails the row as much as a missing one. The
    // order counts as well: in the last row MODE is reported before QUEUE_LIMIT.
    EXPECT_EQ(error_texts(l.log), c.errors);
    // After a refusal the group reads as absent and the mode as synchronous. This matters in the
    // ENGINE_THREADS rows that set MODE = "pipelined": the mode is valid there, but it must not be
    // kept when another setting is refused.
    EXPECT_FALSE(l.cfg.uplink.present);
    EXPECT_EQ(l.cfg.uplink.mode, config::uplink_mode::synchronous);
  }
}

// The settings of ejection, stall and NG Setup wait, and NON_UE's default in a pool with the
// warning for the rotation there.
TEST(UplinkConfig, EjectionStallAndPoolDefaults) {
  const std::string rotation_warning =
      "NON_UE = \"rotation\" with ROUTING = \"ue-sticky\": each NGSetupRequest reaches one AMF only, and AMFs "
      "that never had NG Setup on an association may drop its UEs' messages";
  struct pool_case {
    std::string group;
    // By position again: 3, 300, 15, 5, 2000 means ejection after 3 failures, a cap of 300
    // seconds, a stall time of 15, 5 down seconds and an NG Setup wait of 2000 ms.
    uint32_t eject_after, eject_max, stall, down, ng_setup_wait;
    config::uplink_non_ue non_ue;
    // True when the text itself sets NON_UE, whatever the value. It separates a default from the
    // same value written out.
    bool non_ue_given;
    bool warned;
  };
  using config::uplink_non_ue;
  // The default cap of 300 gives way to a longer base time: with AMF_DOWN_SECONDS = 600 and no cap
  // given, 600 is expected. A cap that is written out is kept as it is, even when it equals the
  // base time.
  const pool_case cases[] = {
      {"UPLINK: { };", 3, 300, 15, 5, 2000, uplink_non_ue::rotation, false, false},
      {"UPLINK: { EJECT_AFTER_FAILURES = 1; EJECT_MAX_SECONDS = 86400; STALL_SECONDS = 3600; NG_SETUP_WAIT_MS = 1; };",
       1, 86400, 3600, 5, 1, uplink_non_ue::rotation, false, false},
      {"UPLINK: { EJECT_AFTER_FAILURES = 1000; EJECT_MAX_SECONDS = 1; AMF_DOWN_SECONDS = 1; STALL_SECONDS = 1;\n"
       "          NG_SETUP_WAIT_MS = 60000; };",
       1000, 1, 1, 1, 60000, uplink_non_ue::rotation, false, false},
      // The cap equal to the base time; and no cap given: at least the base time.
      {"UPLINK: { AMF_DOWN_SECONDS = 600; EJECT_MAX_SECONDS = 600; };", 3, 600, 15, 600, 2000,
       uplink_non_ue::rotation, false, false},
      {"UPLINK: { AMF_DOWN_SECONDS = 600; };", 3, 600, 15, 600, 2000, uplink_non_ue::rotation, false, false},
      {"UPLINK: { AMF_DOWN_SECONDS = 0; EJECT_MAX_SECONDS = 1; };", 3, 1, 15, 0, 2000, uplink_non_ue::rotation, false,
       false},
      // A pool sends non-UE messages to every AMF unless told otherwise, and says why it should.
      {"UPLINK: { ROUTING = \"ue-sticky\"; };", 3, 300, 15, 5, 2000, uplink_non_ue::all, false, false},
      {"UPLINK: { ROUTING = \"ue-sticky\"; NON_UE = \"all\"; };", 3, 300, 15, 5, 2000, uplink_non_ue::all, true,
       false},
      {"UPLINK: { ROUTING = \"ue-sticky\"; NON_UE = \"rotation\"; };", 3, 300, 15, 5, 2000, uplink_non_ue::rotation,
       true, true},
      // Without the pool, nothing changes.
      {"UPLINK: { ROUTING = \"rotation\"; NON_UE = \"rotation\"; };", 3, 300, 15, 5, 2000, uplink_non_ue::rotation,
       true, false},
      {"UPLINK: { NON_UE = \"all\"; };", 3, 300, 15, 5, 2000, uplink_non_ue::all, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    ASSERT_EQ(l.result, config::load_ok);
    EXPECT_EQ(error_texts(l.log), std::vector<std::string>{});
    EXPECT_EQ(l.cfg.uplink.eject_after_failures, c.eject_after);
    EXPECT_EQ(l.cfg.uplink.eject_max_seconds, c.eject_max);
    EXPECT_EQ(l.cfg.uplink.stall_seconds, c.stall);
    EXPECT_EQ(l.cfg.uplink.amf_down_seconds, c.down);
    EXPECT_EQ(l.cfg.uplink.ng_setup_wait_ms, c.ng_setup_wait);
    EXPECT_EQ(l.cfg.uplink.non_ue, c.non_ue);
    // ROUTING = "ue-sticky" alone gives "all" with this flag false; adding NON_UE = "all" gives
    // the same value with the flag true.
    EXPECT_EQ(l.cfg.uplink.non_ue_given, c.non_ue_given);
    const std::vector<std::string> texts = message_texts(l.log);
    // The message has to match in full, so a change of its wording in the loader must be made here
    // too.
    const bool warned = std::find(texts.begin(), texts.end(), rotation_warning) != texts.end();
    EXPECT_EQ(warned, c.warned);
    // Compares the place of the first warning of any kind with the place of the expected one, so
    // no other warning may come before it. In rows without a warning both sides are npos, which
    // means the load logged none at all.
    EXPECT_EQ(l.log.find("[warn] "), c.warned ? l.log.find("[warn] " + rotation_warning) : std::string::npos);
    const std::vector<std::string> summary = uplink_summary(l.cfg);
    // The summary has to show the value in effect. With "ue-sticky" and no NON_UE in the text,
    // this line must still read "all".
    const std::string non_ue_line = std::string("    non ue ...............: ") + config::uplink_non_ue_name(c.non_ue);
    EXPECT_NE(std::find(summary.begin(), summary.end(), non_ue_line), summary.end());
  }
}

// Covers the default of 1000 and both ends of the range, 1 and 60000; the values just outside, 0
// and 60001, are among the refusals. No row sets ROUTING or NON_UE, so the wait is read whether or
// not the summary has a line for it.
TEST(UplinkConfig, ReadsTheFanOutFailureWaitAtItsEdges) {
  for (const auto& [group, expected] : std::vector<std::pair<std::string, uint32_t>>{
           {"UPLINK: { };", 1000}, {"UPLINK: { FAN_OUT_FAILURE_WAIT_MS = 1; };", 1},
           {"UPLINK: { FAN_OUT_FAILURE_WAIT_MS = 60000; };", 60000}}) {
    SCOPED_TRACE(group);
    loaded l = load_plugin_extra(group);
    ASSERT_EQ(l.result, config::load_ok);
    EXPECT_EQ(l.cfg.uplink.fan_out_failure_wait_ms, expected);
  }
}

// The default and a written ENGINE_THREADS = 1 load as the same number, so only the summary tells
// them apart: the line appears for the second and not for the first. The third row takes the upper
// end, 16.
TEST(UplinkConfig, ReadsTheEngineThreadsAndShowsThemOnlyWhenGiven) {
  const std::string line = "    engine threads .......: ";
  struct threads_case {
    std::string group;
    uint32_t threads;
    bool shown;
  };
  // The vector is a temporary, but the loop keeps it alive until it ends, so the reference c stays
  // valid in the body.
  for (const threads_case& c : std::vector<threads_case>{
           {"UPLINK: { MODE = \"pipelined\"; };", 1, false},
           {"UPLINK: { MODE = \"pipelined\"; ENGINE_THREADS = 1; };", 1, true},
           {"UPLINK: { MODE = \"pipelined\"; ENGINE_THREADS = 16; };", 16, true}}) {
    SCOPED_TRACE(c.group);
    loaded l = load_plugin_extra(c.group);
    ASSERT_EQ(l.result, config::load_ok);
    EXPECT_EQ(l.cfg.uplink.engine_threads, c.threads);
    const std::vector<std::string> summary = uplink_summary(l.cfg);
    // The number is added to the prefix and the whole line compared, so a shown row also checks
    // the printed value. For the row that gives no setting, it is the line with the default of 1
    // that must be absent.
    const bool shown = std::find(summary.begin(), summary.end(), line + std::to_string(c.threads)) != summary.end();
    EXPECT_EQ(shown, c.shown);
  }
}
