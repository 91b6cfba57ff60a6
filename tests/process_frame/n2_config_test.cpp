// The N2 addresses and SCTP settings of PLUGIN.INTERFACES.NGAP: what each address text binds,
// or the line that ends the start instead of widening N2 to every address.

#include "process_frame/n2_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"
#include "process_frame/plugin_config.h"

namespace {

// What one load leaves behind. cfg stays readable after a refused load, and err is compared as a
// whole, so an unexpected extra line fails a case just as a missing one does.
struct loaded {
  config::plugin_config cfg;
  int result = 0;
  std::string err;
};

// A configuration whose NGAP group holds `ngap` (and PORT).
loaded load_ngap(const std::string& ngap) {
  // The counter outlives the call, so each load gets a path of its own: n2_1.conf, then n2_2.conf,
  // across all tests of the process.
  static int serial = 0;
  const std::string path = test_env::private_folder() + "/n2_" + std::to_string(++serial) + ".conf";
  // The text is pasted in as it stands and must bring its own quotes and semicolons. SBI and NRF
  // are complete, so a refusal can be put down to the NGAP group.
  frame_fixture::write_file(path, "PLUGIN:\n{\n  INTERFACES:\n  {\n    NGAP: { INTERFACE_NAME = \"lo\"; " + ngap +
                                      " PORT = 38412; };\n"
                                      "    SBI: { IPV4_ADDRESS = \"127.0.1.2\"; PORT = 8090; };\n"
                                      "    NRF: { IPV4_ADDRESS = \"127.0.1.3\"; PORT = 8282; };\n  };\n};\n");
  loaded l;
  // The capture encloses the load alone. GoogleTest allows one standard error capture at a time,
  // so it has to be collected before the next load starts one.
  testing::internal::CaptureStderr();
  l.result = l.cfg.load(path);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

const std::string single_refused =
    "plugin: Setting PLUGIN.INTERFACES.NGAP.IPV4_ADDRESS must be one IPv4 or IPv6 address (\"0.0.0.0\" or \"::\" for "
    "every address, ADDRESSES for several), not ";
const std::string list_entry_refused = " must be an IPv4 or IPv6 address (\"0.0.0.0\" or \"::\" for every address)\n";

}  // namespace

TEST(N2Addresses, EachTextBindsWhatItNamesOrEndsTheStartNamingTheSetting) {
  struct address_case {
    std::string ngap;                    // the NGAP group's address settings
    std::vector<std::string> addresses;  // what is bound, in order; empty when refused
    std::string err;                     // standard error of the load
  };
  const address_case cases[] = {
      {"IPV4_ADDRESS = \"127.0.0.1\";", {"127.0.0.1"}, ""},
      {"IPV4_ADDRESS = \"read\";", {"127.0.0.1"}, ""},  // lo's address
      {"IPV4_ADDRESS = \"0.0.0.0\";", {"0.0.0.0"}, ""},
      {"IPV4_ADDRESS = \"::\";", {"::"}, ""},
      {"IPV4_ADDRESS = \"::1\";", {"::1"}, ""},
      {"IPV4_ADDRESS = \"[fd00::1]\";", {"fd00::1"}, ""},
      {"IPV4_ADDRESS = \"::ffff:10.0.0.1\";", {"10.0.0.1"}, ""},
      {"IPV4_ADDRESS = \"a,b\";", {}, single_refused + "\"a,b\"\n"},
      {"IPV4_ADDRESS = \"relay.example\";", {}, single_refused + "\"relay.example\"\n"},
      {"IPV4_ADDRESS = \"10.0.0.1 \";", {}, single_refused + "\"10.0.0.1 \"\n"},
      {"IPV4_ADDRESS = \"\";", {}, single_refused + "\"\"\n"},
      {"IPV4_ADDRESS = ( \"a\", \"b\" );", {},
       "plugin: Setting PLUGIN.INTERFACES.NGAP.IPV4_ADDRESS is missing or not a string: N2 would be offered on every "
       "address (\"0.0.0.0\" or \"::\" for every address, or ADDRESSES for several)\n"},
      {"", {},
       "plugin: Setting PLUGIN.INTERFACES.NGAP.IPV4_ADDRESS is missing or not a string: N2 would be offered on every "
       "address (\"0.0.0.0\" or \"::\" for every address, or ADDRESSES for several)\n"},
      {"ADDRESSES = ( \"10.77.1.1\", \"10.77.2.1\", \"fd00::1\" );", {"10.77.1.1", "10.77.2.1", "fd00::1"}, ""},
      {"IPV4_ADDRESS = \"127.0.0.1\"; ADDRESSES = [ \"[::1]\" ];", {"::1"}, ""},  // the list replaces it
      {"ADDRESSES = ( \"10.77.1.1\", \"a,b\" );", {},
       "plugin: Setting PLUGIN.INTERFACES.NGAP.ADDRESSES entry 2" + list_entry_refused},
      {"ADDRESSES = ( \"10.77.1.1\", 7 );", {}, "plugin: Setting PLUGIN.INTERFACES.NGAP.ADDRESSES entry 2" + list_entry_refused},
      {"ADDRESSES = ( \"10.77.1.1\", \"::ffff:10.77.1.1\" );", {},
       "plugin: Setting PLUGIN.INTERFACES.NGAP.ADDRESSES names 10.77.1.1 twice\n"},
      {"ADDRESSES = ( \"0.0.0.0\", \"10.77.1.1\" );", {},
       "plugin: Setting PLUGIN.INTERFACES.NGAP.ADDRESSES holds an every-address entry with others: give it alone\n"},
      {"ADDRESSES = ( );", {},
       "plugin: Setting PLUGIN.INTERFACES.NGAP.ADDRESSES must be a list of IPv4 or IPv6 addresses, such as ( "
       "\"10.77.1.1\", \"fd00::1\" )\n"},
      {"ADDRESSES = \"10.77.1.1\";", {},
       "plugin: Setting PLUGIN.INTERFACES.NGAP.ADDRESSES must be a list of IPv4 or IPv6 addresses, such as ( "
       "\"10.77.1.1\", \"fd00::1\" )\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ngap);
    loaded l = load_ngap(c.ngap);
    EXPECT_EQ(l.err, c.err);
    // The expected result follows from the expected text: no output means the load succeeded, and
    // any line means load_unusable. A case that loads with a warning would need a field of its
    // own.
    EXPECT_EQ(l.result, c.err.empty() ? config::load_ok : config::load_unusable);
    // After a refusal the result and the error line are what counts; the address list is not
    // compared then.
    if (c.err.empty()) {
      EXPECT_EQ(l.cfg.n2.addresses, c.addresses);
    }
  }
}

TEST(N2Addresses, SctpSettingsAreRangeCheckedAndAbsentOnesKeepTheKernels) {
  struct tuning_case {
    std::string sctp;
    std::string err;
  };
  // The range cases step just past a limit: 9 below 10, 65536 above 65535, 0 below 1. The order
  // cases use values that are each within range and clash only together. A minimum of 500 with a
  // maximum of 400 is refused although RTO_INITIAL_MS is absent, so the settings that are given
  // are compared with each other even when the middle one is left out.
  const tuning_case cases[] = {
      {"RTO_INITIAL_MS = 200; RTO_MIN_MS = 100; RTO_MAX_MS = 400;", ""},
      {"RTO_MIN_MS = 9;", "plugin: Setting PLUGIN.INTERFACES.NGAP.SCTP.RTO_MIN_MS must be a whole number from 10 to 600000\n"},
      {"RTO_MIN_MS = 500; RTO_MAX_MS = 400;",
       "plugin: Settings PLUGIN.INTERFACES.NGAP.SCTP must keep RTO_MIN_MS <= RTO_INITIAL_MS <= RTO_MAX_MS\n"},
      {"RTO_INITIAL_MS = 50; RTO_MIN_MS = 100;",
       "plugin: Settings PLUGIN.INTERFACES.NGAP.SCTP must keep RTO_MIN_MS <= RTO_INITIAL_MS <= RTO_MAX_MS\n"},
      {"PATH_MAX_RETRANS = 5; ASSOCIATION_MAX_RETRANS = 4;",
       "plugin: Settings PLUGIN.INTERFACES.NGAP.SCTP must keep PATH_MAX_RETRANS <= ASSOCIATION_MAX_RETRANS\n"},
      {"HEARTBEAT_INTERVAL_MS = \"500\";",
       "plugin: Setting PLUGIN.INTERFACES.NGAP.SCTP.HEARTBEAT_INTERVAL_MS must be a whole number from 10 to 3600000\n"},
      {"INBOUND_STREAMS = 65536;",
       "plugin: Setting PLUGIN.INTERFACES.NGAP.SCTP.INBOUND_STREAMS must be a whole number from 1 to 65535\n"},
      {"MAX_INIT_RETRANSMITS = 0;",
       "plugin: Setting PLUGIN.INTERFACES.NGAP.SCTP.MAX_INIT_RETRANSMITS must be a whole number from 1 to 100\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sctp);
    // The address is a valid one, so the outcome depends on the SCTP group alone.
    loaded l = load_ngap("IPV4_ADDRESS = \"127.0.0.1\"; SCTP: { " + c.sctp + " };");
    EXPECT_EQ(l.err, c.err);
    EXPECT_EQ(l.result, c.err.empty() ? config::load_ok : config::load_unusable);
  }
  // A partly filled group: the two given values arrive as numbers, and the fields nobody set must
  // still test as false.
  loaded l = load_ngap("IPV4_ADDRESS = \"127.0.0.1\"; SCTP: { RTO_MIN_MS = 100; OUTBOUND_STREAMS = 4; };");
  EXPECT_EQ(l.cfg.n2.sctp.rto_min_ms, 100u);
  EXPECT_EQ(l.cfg.n2.sctp.outbound_streams, 4u);
  EXPECT_FALSE(l.cfg.n2.sctp.rto_max_ms);
  EXPECT_FALSE(l.cfg.n2.sctp.heartbeat_interval_ms);
  // Without an SCTP group any() has to be false, which is how a configuration with no tuning at
  // all is told apart.
  EXPECT_FALSE(load_ngap("IPV4_ADDRESS = \"127.0.0.1\";").cfg.n2.sctp.any());
}

// Without ADDRESSES or SCTP the summary is as it always was; with them it shows every value.
TEST(N2Addresses, TheSummaryShowsTheBlockOnlyWithTheNewSettings) {
  // The mark is taken right before display(), so the lines logged by the loads are left out of the
  // summary.
  auto summary_of = [](config::plugin_config& cfg) {
    std::size_t mark = test_env::log_mark();
    cfg.display();
    return frame_fixture::message_texts(test_env::log_since(mark));
  };
  loaded plain = load_ngap("IPV4_ADDRESS = \"127.0.0.1\";");
  // Looks for the heading anywhere in a line and not for an exact line, so a heading with other
  // dashes or spacing would be found as well.
  for (const std::string& line : summary_of(plain.cfg)) EXPECT_EQ(line.find("N2 SCTP"), std::string::npos) << line;
  loaded set = load_ngap("ADDRESSES = ( \"127.0.0.1\", \"::1\" ); SCTP: { RTO_MIN_MS = 100; };");
  // A refused load would make the missing summary lines below misleading, so the test ends here.
  ASSERT_EQ(set.result, config::load_ok);
  const std::vector<std::string> lines = summary_of(set.cfg);
  // Compares whole lines, so dots, blanks and units count. The order of the lines is not checked.
  auto shows = [&](const std::string& text) {
    for (const std::string& line : lines) {
      if (line == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(shows("- N2 SCTP:"));
  EXPECT_TRUE(shows("    addresses ............: 127.0.0.1, ::1"));
  EXPECT_TRUE(shows("    rto min ..............: 100 ms"));
  // RTO_MAX_MS was not given, so its line names the kernel instead of a number, while the given
  // minimum shows 100 with its unit.
  EXPECT_TRUE(shows("    rto max ..............: kernel's"));
}
