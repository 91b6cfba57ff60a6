// The configuration file: what the loader takes, what it refuses and how it says so, the
// summary lines, and how the relay ends on each kind of unusable file.

#include "process_frame/plugin_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"

namespace {

using frame_fixture::config_text;
using frame_fixture::message_texts;

// A problem is reported twice, in the log and on standard error, so both are kept and compared
// separately.
struct loaded {
  config::plugin_config cfg;
  int result = 0;
  std::vector<std::string> log;  // message texts logged during the load
  std::string err;               // standard error during the load
};

// With no path, the text is written to a new file and loaded. With a path, the text is ignored and
// nothing is written, which lets a test load a file that does not exist or one it wrote itself.
loaded load_text(const std::string& text, const std::string& path_in_folder = "") {
  static int serial = 0;
  std::string path = path_in_folder.empty()
                         ? test_env::private_folder() + "/cfg" + std::to_string(++serial) + ".conf"
                         : path_in_folder;
  if (path_in_folder.empty()) frame_fixture::write_file(path, text);
  loaded l;
  // Marks the end of the log so far, so that only lines of this load are collected below.
  std::size_t mark = test_env::log_mark();
  testing::internal::CaptureStderr();
  l.result = l.cfg.load(path);
  l.err = testing::internal::GetCapturedStderr();
  l.log = message_texts(test_env::log_since(mark));
  // The first line is the load's own announcement, with the path after a line break.
  EXPECT_GE(l.log.size(), 2u);
  // The expectation above only records a failure and lets the function go on, so the size is
  // checked again before the two lines are read and erased.
  if (l.log.size() >= 2) {
    EXPECT_EQ(l.log[0], "");
    EXPECT_EQ(l.log[1], "Load plugin system configuration file(" + path + ")");
    // What remains is what the load had to say about the file: an empty list for a load without
    // complaint.
    l.log.erase(l.log.begin(), l.log.begin() + 2);
  }
  return l;
}

// Leaves the INTERFACES group open and has no NRF. The caller closes it with " }; };" as it is, or
// adds an NRF of the wrong kind first.
const std::string interfaces_only =
    "  INTERFACES: {\n"
    "    NGAP: { INTERFACE_NAME = \"lo\"; IPV4_ADDRESS = \"127.0.0.1\"; PORT = 38412; };\n"
    "    SBI: { IPV4_ADDRESS = \"127.0.1.2\"; PORT = 8090; };\n";

}  // namespace

TEST(ConfigLoad, FillsTheEntriesAndTheAlgorithmFlag) {
  // At most one of the three flags is true in a row; all three false means no algorithm was
  // recognised.
  struct algorithm_case {
    std::string setting;
    bool wrr, rr, omf;
    std::string warning;  // a name that matches only when case is ignored sets no flag, but is said
  };
  // Only the exact name sets a flag. A name that differs in case alone earns the warning; "OMF "
  // with its trailing blank, "RRR", the number 3 and a missing setting pass without a word. None
  // of them refuses the load.
  const algorithm_case cases[] = {
      {"ALGORITHM = \"WRR\";", true, false, false, ""},
      {"ALGORITHM = \"RR\";", false, true, false, ""},
      {"ALGORITHM = \"OMF\";", false, false, true, ""},
      {"ALGORITHM = \"omf\";", false, false, false,
       "ALGORITHM \"omf\" is not \"OMF\" (names are case-sensitive): no algorithm is set"},
      {"ALGORITHM = \"Wrr\";", false, false, false,
       "ALGORITHM \"Wrr\" is not \"WRR\" (names are case-sensitive): no algorithm is set"},
      {"ALGORITHM = \"OMF \";", false, false, false, ""},
      {"ALGORITHM = \"RRR\";", false, false, false, ""},
      {"ALGORITHM = 3;", false, false, false, ""},
      {"", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    loaded l = load_text(config_text(c.setting));
    EXPECT_EQ(l.result, config::load_ok);
    // No warning has to mean an empty list, not a list holding one empty string.
    EXPECT_EQ(l.log, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // The log carries the bare sentence; standard error puts "plugin: warning: " before it. Errors
    // get "plugin: " alone, which tells the two apart.
    EXPECT_EQ(l.err, c.warning.empty() ? "" : "plugin: warning: " + c.warning + "\n");
    EXPECT_EQ(l.cfg.algorithm_wrr, c.wrr);
    EXPECT_EQ(l.cfg.algorithm_rr, c.rr);
    EXPECT_EQ(l.cfg.algorithm_omf, c.omf);
    // Repeated for every row, so an odd ALGORITHM value is also shown not to disturb the interface
    // entries.
    EXPECT_EQ(l.cfg.ngap.interface_name, "lo");
    EXPECT_EQ(l.cfg.ngap.ipv4_address, "127.0.0.1");
    EXPECT_EQ(l.cfg.ngap.port, 38412u);
    EXPECT_EQ(l.cfg.sbi.interface_name, "eth9");
    EXPECT_EQ(l.cfg.sbi.ipv4_address, "127.0.1.2");
    EXPECT_EQ(l.cfg.sbi.port, 8090u);
    EXPECT_EQ(l.cfg.nrf.ipv4_address, "127.0.1.3");
    EXPECT_EQ(l.cfg.nrf.port, 8282u);
  }
}

// A PORT that is not a whole number would leave a listener on a port nobody knows: the load is
// refused and the line names the setting.
TEST(ConfigLoad, TakesTheInterfaceSettingsOnlyWhenOfTheirKind) {
  const std::string refused = "Setting PLUGIN.INTERFACES.NGAP.PORT must be a port number (a whole number, without quotes)";
  // ngap_port is pasted into the file as written, so quotes, brackets and the L suffix are part of
  // the case. port is the value held after the load.
  struct port_case {
    std::string ngap_port;
    std::string address;
    uint32_t port;
    std::string shown_address;
    std::string line;  // the error line, when refused
  };
  // The L suffix marks a 64-bit integer in libconfig. 4294967295 is the largest value 32 unsigned
  // bits can hold and is kept; 4294967296 is one more and is refused instead of wrapping to 0. A
  // float or an array is refused even when it holds the right number. A written 0 is accepted,
  // unlike a missing PORT, which is refused further down.
  const port_case cases[] = {
      {"\"38412\"", "127.0.0.1", 0, "127.0.0.1", refused},
      {"70000", "127.0.0.1", 70000, "127.0.0.1", ""},  // kept as written; servers cut it
      {"4294967295L", "127.0.0.1", 4294967295u, "127.0.0.1", ""},
      {"4294967296L", "127.0.0.1", 0, "127.0.0.1", refused},
      {"-1", "127.0.0.1", 0, "127.0.0.1", refused},
      {"38412.0", "127.0.0.1", 0, "127.0.0.1", refused},
      {"[38412]", "127.0.0.1", 0, "127.0.0.1", refused},
      {"0", "127.0.0.1", 0, "127.0.0.1", ""},
      {"38412L", "read", 38412, "127.0.0.1", ""},  // "read" on lo resolves to its address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ngap_port + " " + c.address);
    loaded l = load_text(config_text("", c.address, c.ngap_port));
    EXPECT_EQ(l.result, c.line.empty() ? config::load_ok : config::load_unusable);
    EXPECT_EQ(l.log, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(l.err, c.line.empty() ? "" : "plugin: " + c.line + "\n");
    // A refused port leaves the field at 0, and the address beside it is still taken.
    EXPECT_EQ(l.cfg.ngap.port, c.port);
    EXPECT_EQ(l.cfg.ngap.ipv4_address, c.shown_address);
  }

  // Every group without PORT is named, so one start reports every problem.
  loaded l = load_text(
      "PLUGIN: { INTERFACES: { NGAP: { INTERFACE_NAME = 1; IPV4_ADDRESS = [\"a\"]; PORT = 1; }; SBI: { }; NRF: { }; "
      "}; };");
  // Three errors come from one load, in the order NGAP, SBI, NRF. The numeric INTERFACE_NAME draws
  // no line of its own and just leaves the name empty, and the SBI and NRF groups are not faulted
  // for lacking an address.
  EXPECT_EQ(l.result, config::load_unusable);
  EXPECT_EQ(l.log, (std::vector<std::string>{
                       "Setting PLUGIN.INTERFACES.NGAP.IPV4_ADDRESS is missing or not a string: N2 would be offered "
                       "on every address (\"0.0.0.0\" or \"::\" for every address, or ADDRESSES for several)",
                       "Setting PLUGIN.INTERFACES.SBI.PORT is missing: the relay would use port 0, which nobody can find",
                       "Setting PLUGIN.INTERFACES.NRF.PORT is missing: the relay would use port 0, which nobody can find"}));
  EXPECT_EQ(l.cfg.ngap.interface_name, "");
  EXPECT_EQ(l.cfg.ngap.ipv4_address, "");
  // PORT is read although the address before it was refused, so a bad address text does not end
  // the reading of its group.
  EXPECT_EQ(l.cfg.ngap.port, 1u);
}

TEST(ConfigLoad, NamesAMissingOrMisshapenGroupAndReportsItMissing) {
  struct group_case {
    std::string text;
    std::string line;
  };
  // An absent group gives SettingNotFoundException and a setting of another kind gives
  // SettingTypeException, each with the full dotted path. Names are case-sensitive, so "plugin"
  // does not count as PLUGIN.
  const group_case cases[] = {
      {"OTHER: { };", "SettingNotFoundException : PLUGIN"},
      {"plugin: { };", "SettingNotFoundException : PLUGIN"},
      {"PLUGIN = 5;", "SettingTypeException : PLUGIN"},
      {"PLUGIN: { ALGORITHM = \"OMF\"; };", "SettingNotFoundException : PLUGIN.INTERFACES"},
      {"PLUGIN: { INTERFACES = (1, 2); };", "SettingTypeException : PLUGIN.INTERFACES"},
      {"PLUGIN: { INTERFACES: { SBI: { PORT = 1; }; NRF: { PORT = 2; }; }; };",
       "SettingNotFoundException : PLUGIN.INTERFACES.NGAP"},
      {"PLUGIN: {\n" + interfaces_only + " }; };", "SettingNotFoundException : PLUGIN.INTERFACES.NRF"},
      {"PLUGIN: {\n" + interfaces_only + " NRF = \"x\"; }; };", "SettingTypeException : PLUGIN.INTERFACES.NRF"},
      {"PLUGIN: { INTERFACES: { NGAP: { IPV4_ADDRESS = \"0.0.0.0\"; PORT = 1; }; NRF: { PORT = 2; }; }; };",
       "SettingNotFoundException : PLUGIN.INTERFACES.SBI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    loaded l = load_text(c.text);
    // A group of the wrong kind gives the same result as a missing one; only the logged line tells
    // them apart.
    EXPECT_EQ(l.result, config::load_missing_group);
    // Exactly one line: the first bad group ends the load, whereas bad settings inside the groups
    // are gathered and reported together.
    EXPECT_EQ(l.log, std::vector<std::string>{c.line});
  }
  // The entries read before the missing group keep what they received.
  loaded l = load_text("PLUGIN: {\n" + interfaces_only + " }; };");
  // NGAP and SBI come before NRF in the reading order, so both are already filled when NRF turns
  // out to be missing.
  EXPECT_EQ(l.cfg.ngap.port, 38412u);
  EXPECT_EQ(l.cfg.sbi.ipv4_address, "127.0.1.2");
}

TEST(ConfigLoad, RefusesAnUnreadableOrUnparsableFile) {
  // This path is never written, and load_text leaves it alone because a path is given.
  std::string missing = test_env::private_folder() + "/no-such.conf";
  loaded l = load_text("", missing);
  EXPECT_EQ(l.result, config::load_unusable);
  EXPECT_EQ(l.log, std::vector<std::string>{"I/O error while reading file " + missing + " - FileIOException"});

  std::string broken = test_env::private_folder() + "/broken.conf";
  // The value is missing on the fourth line of this text, after "PLUGIN:", the brace and
  // ALGORITHM, hence the ":4" in the expected message.
  frame_fixture::write_file(broken, "PLUGIN:\n{\n  ALGORITHM = \"OMF\";\n  INTERFACES = ;\n};\n");
  l = load_text("", broken);
  EXPECT_EQ(l.result, config::load_unusable);
  EXPECT_EQ(l.log, std::vector<std::string>{"Parse error at " + broken + ":4 - syntax error"});
}

TEST(ConfigLoad, RefusesAnAddressThatCannotBeReadFromItsInterface) {
  // The address "read" asks the loader to take the address from the interface itself, so the
  // interface name starts to matter.
  std::string text = config_text("", "read", "38412");
  // Swaps the four characters "lo", quotes included, for a name no interface has. If config_text
  // stopped writing "lo", find would return npos and replace would throw, so the test cannot go on
  // with an unchanged file.
  std::size_t at = text.find("\"lo\"");
  text.replace(at, 4, "\"nosuchif0\"");
  loaded l = load_text(text);
  EXPECT_EQ(l.result, config::load_unusable);
  // Standard error gets two lines: the system's reason first, then the setting it belongs to. The
  // log holds the same pair, with the interface and the error number added to the first.
  EXPECT_EQ(l.err,
            "ioctl: No such device\nplugin: Cannot resolve the address of interface nosuchif0 for PLUGIN.INTERFACES.NGAP\n");
  // The two entries are read by index below, so a wrong count must end the test here.
  ASSERT_EQ(l.log.size(), 2u);
  EXPECT_EQ(l.log[0], "ioctl SIOCGIFADDR on interface nosuchif0: No such device:19");
  EXPECT_EQ(l.log[1], "Cannot resolve the address of interface nosuchif0 for PLUGIN.INTERFACES.NGAP");
  EXPECT_EQ(l.cfg.ngap.ipv4_address, "read");
  // The file says 38412, but a failed lookup ends the reading of the NGAP group before its PORT.
  // This differs from an address of the wrong kind, after which PORT is still stored.
  EXPECT_EQ(l.cfg.ngap.port, 0u);
  // The other entries are still read, so one start reports every problem.
  EXPECT_EQ(l.cfg.nrf.port, 8282u);
}

TEST(ConfigLoad, GetipReplacesTheAddressOnlyWhenTheInterfaceHasOne) {
  // getip is called directly here, on a configuration that has loaded nothing. The address
  // argument is both the input and the place for the answer.
  config::plugin_config cfg;
  std::string address = "read";
  std::string name = "lo";
  EXPECT_EQ(cfg.getip(address, name), 0);
  EXPECT_EQ(address, "127.0.0.1");

  address = "read";
  // With 24 characters this is longer than the 15 that Linux allows for an interface name. It
  // begins with "lo" and must still fail as an unknown device, not be answered with the address of
  // lo.
  name = "lo-with-a-very-long-name";
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg.getip(address, name), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ioctl: No such device\n");
  // A failure leaves the address text as it was, so the caller still holds "read" and not half an
  // answer.
  EXPECT_EQ(address, "read");
}

TEST(ConfigLoad, TakesTheOptionalTimestampFileAndSlotAddressesOnlyInTheirShape) {
  struct optional_case {
    std::string setting;
    int result;
    std::string line;  // the error line, when refused
  };
  // One line covers every wrong shape: too few, too many, an entry that is no string, a lone
  // string, or a group.
  const std::string slots_line = "Setting PLUGIN.OMF_SLOTS must hold exactly 4 address strings, one per load-report slot";
  // Both libconfig forms are accepted, the array in [ ] and the list in ( ). The row with the bare
  // 4 has to use a list, because an array takes values of one type only and would already fail to
  // parse.
  const optional_case cases[] = {
      {"OMF_SLOTS = [\"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\", \"10.0.0.4\"];", config::load_ok, ""},
      {"OMF_SLOTS = (\"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\", \"10.0.0.4\");", config::load_ok, ""},
      {"OMF_SLOTS = [\"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\"];", config::load_unusable, slots_line},
      {"OMF_SLOTS = (\"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\", 4);", config::load_unusable, slots_line},
      {"OMF_SLOTS = (\"1\", \"2\", \"3\", \"4\", \"5\");", config::load_unusable, slots_line},
      {"OMF_SLOTS = \"10.0.0.1\";", config::load_unusable, slots_line},
      {"OMF_SLOTS = { A = \"1\"; };", config::load_unusable, slots_line},
      {"TIMESTAMP_FILE = 5;", config::load_unusable,
       "Setting PLUGIN.TIMESTAMP_FILE must be the path of the time stamp file (a non-empty string)"},
      {"TIMESTAMP_FILE = \"\";", config::load_unusable,
       "Setting PLUGIN.TIMESTAMP_FILE must be the path of the time stamp file (a non-empty string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    loaded l = load_text(config_text(c.setting));
    EXPECT_EQ(l.result, c.result);
    EXPECT_EQ(l.log, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    // The first and the last slot are enough to show that the addresses keep their order in the
    // file.
    if (c.result == config::load_ok) {
      EXPECT_EQ(l.cfg.omf_slot_address[0], "10.0.0.1");
      EXPECT_EQ(l.cfg.omf_slot_address[3], "10.0.0.4");
    }
    // Holds for the refused TIMESTAMP_FILE rows as well: neither 5 nor an empty string replaces
    // the default.
    EXPECT_EQ(l.cfg.timestamp_file, config::default_timestamp_file);
  }
  // A time stamp file whose folder is missing is taken, with a warning: nothing can be written.
  struct folder_case {
    std::string path;
    std::string warning;
  } const folders[] = {
      {test_env::private_folder() + "/stamps.txt", ""},
      {"stamps.txt", ""},
      {test_env::private_folder() + "/no-such-folder/stamps.txt",
       "The folder " + test_env::private_folder() + "/no-such-folder of PLUGIN.TIMESTAMP_FILE does not exist: "
       "nothing can be written to " + test_env::private_folder() + "/no-such-folder/stamps.txt"},
  };
  // It is the folder part of the path that draws the warning. A bare "stamps.txt" has none and
  // passes quietly.
  for (const auto& c : folders) {
    SCOPED_TRACE(c.path);
    loaded l = load_text(config_text("TIMESTAMP_FILE = \"" + c.path + "\";"));
    EXPECT_EQ(l.result, config::load_ok);
    // The path is kept exactly as written, even when the warning says that its folder is missing.
    EXPECT_EQ(l.cfg.timestamp_file, c.path);
    EXPECT_EQ(l.log, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    EXPECT_EQ(l.err, c.warning.empty() ? "" : "plugin: warning: " + c.warning + "\n");
  }
  loaded l = load_text(config_text(""));
  // Without OMF_SLOTS all four slots hold the built-in addresses, in the same order.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.cfg.omf_slot_address[i], config::default_omf_slot_addresses[i]);
}

// A setting the relay does not know is named with the known ones; the file still loads exactly
// as before.
TEST(ConfigLoad, NamesUnknownSettingsButStillLoads) {
  // The three texts are pasted into the file at their places, so each brings its own semicolons.
  // The warnings are listed without the prefix they get on standard error.
  struct warning_case {
    std::string plugin_extra;      // inside PLUGIN
    std::string interfaces_extra;  // inside INTERFACES
    std::string sbi;               // the SBI group's body
    std::vector<std::string> warnings;
  } const cases[] = {
      {"", "", "IPV4_ADDRESS = \"127.0.1.2\"; PORT = 8090;", {}},
      {"", "", "IPV4_ADDRESS = \"127.0.1.2\"; PORT = 8090; PROT = 8090;",
       {"Unknown setting PROT in PLUGIN.INTERFACES.SBI is ignored; known: INTERFACE_NAME, IPV4_ADDRESS, PORT"}},
      {"", "AMF: { PORT = 1; };", "PORT = 8090;",
       {"Unknown setting AMF in PLUGIN.INTERFACES is ignored; known: NGAP, SBI, NRF"}},
      {"ALGORITM = \"OMF\";", "", "PORT = 8090;",
       {"Unknown setting ALGORITM in PLUGIN is ignored; known: ALGORITHM, INTERFACES, TIMESTAMP_FILE, OMF_SLOTS, "
        "UPLINK, API, METRICS, AMF, LOG_LEVEL, CLUSTER"}},
      {"API: { IDLE_TIMEOUT = 30; MAX_CONNECTION = 9; };", "", "PORT = 8090;",
       {"Unknown setting MAX_CONNECTION in PLUGIN.API is ignored; known: IDLE_TIMEOUT, HEADER_TIMEOUT, MAX_CONNECTIONS, "
        "ALLOWED_SOURCES, DOWNLINK_FROM_AMFS, TLS"}},
      {"UPLINK: { MOD = \"pipelined\"; };", "", "PORT = 8090;",
       {"Unknown setting MOD in PLUGIN.UPLINK is ignored; known: MODE, HTTP, CONNECTIONS_PER_AMF, STREAMS_PER_AMF, "
        "QUEUE_LIMIT, AMF_DOWN_SECONDS, ROUTING, NON_UE, BINDINGS_LIMIT, EJECT_AFTER_FAILURES, EJECT_MAX_SECONDS, "
        "STALL_SECONDS, NG_SETUP_WAIT_MS, FAN_OUT_FAILURE_WAIT_MS, ENGINE_THREADS, TLS"}},
      {"UPLINK: { ROUTING = \"ue-sticky\"; NON_UE = \"rotation\"; };", "", "PORT = 8090;",
       {"NON_UE = \"rotation\" with ROUTING = \"ue-sticky\": each NGSetupRequest reaches one AMF only, and AMFs "
        "that never had NG Setup on an association may drop its UEs' messages"}},
      {"METRICS: { IPV4_ADDRESS = \"127.0.0.1\"; PORT = 9100; ADDRESS = \"x\"; };", "", "PORT = 8090;",
       {"Unknown setting ADDRESS in PLUGIN.METRICS is ignored; known: IPV4_ADDRESS, PORT"}},
  };
  // Each group has its own list of known names, and the warning repeats that list in full, so
  // adding a setting to a group changes the text expected here. The row with ROUTING and NON_UE is
  // different: both names are known, and it is their combination that is warned about.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin_extra + c.interfaces_extra + c.sbi);
    loaded l = load_text("PLUGIN:\n{\n" + c.plugin_extra + "\n  INTERFACES: {\n    NGAP: { IPV4_ADDRESS = \"0.0.0.0\"; PORT = 38412; };\n    SBI: { " +
                         c.sbi + " };\n    NRF: { PORT = 8282; };\n" + c.interfaces_extra + "\n  };\n};\n");
    EXPECT_EQ(l.result, config::load_ok);
    // The expected standard error is built from the same list, so both outputs must carry the same
    // warnings in the same order, and nothing else.
    std::string err;
    for (const auto& w : c.warnings) err += "plugin: warning: " + w + "\n";
    EXPECT_EQ(l.err, err);
    EXPECT_EQ(l.log, c.warnings);
    // The ports on both sides of the odd setting are still read, which shows that a warning does
    // not cut the load short.
    EXPECT_EQ(l.cfg.ngap.port, 38412u);
    EXPECT_EQ(l.cfg.nrf.port, 8282u);
  }
}

TEST(ConfigLoad, TakesALogLevelByItsName) {
  // The names are matched exactly, so "Info" is refused like "warning" and the number 2. Compare
  // ALGORITHM, where a name in the wrong case only earns a warning.
  const std::string refused = "Setting PLUGIN.LOG_LEVEL must be one of \"trace\", \"debug\", \"info\", \"warn\", \"error\"";
  struct level_case {
    std::string setting;
    std::string level;  // as taken; empty: every line, as without the setting
    std::string line;   // the error line, when refused
  } const cases[] = {
      {"", "", ""},
      {"LOG_LEVEL = \"trace\";", "trace", ""},
      {"LOG_LEVEL = \"info\";", "info", ""},
      {"LOG_LEVEL = \"error\";", "error", ""},
      {"LOG_LEVEL = \"Info\";", "", refused},
      {"LOG_LEVEL = \"warning\";", "", refused},
      {"LOG_LEVEL = 2;", "", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    loaded l = load_text(config_text(c.setting));
    EXPECT_EQ(l.result, c.line.empty() ? config::load_ok : config::load_unusable);
    EXPECT_EQ(l.log, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    // A refused value leaves the level empty, the same as when the setting is absent.
    EXPECT_EQ(l.cfg.log_level, c.level);
    // The summary is checked for accepted settings only.
    if (!c.line.empty()) continue;
    std::size_t mark = test_env::log_mark();
    l.cfg.display();
    std::vector<std::string> lines = message_texts(test_env::log_since(mark));
    // Searches for one exact line. With an empty level that line would end right after the colon
    // and blank, and it must not be there: the summary mentions the level only when one was set.
    const bool shown = std::find(lines.begin(), lines.end(), "    log level ............: " + c.level) != lines.end();
    EXPECT_EQ(shown, !c.level.empty());
  }
}

TEST(ConfigSummary, ShowsTheThreeBlocksThenTheAlgorithmLines) {
  struct summary_case {
    std::string setting;
    std::vector<std::string> algorithm_lines;
  };
  const summary_case cases[] = {
      {"ALGORITHM = \"OMF\";", {"    algorithm OMF.......: true"}},
      {"ALGORITHM = \"WRR\";", {"    algorithm WRR.......: true"}},
      {"ALGORITHM = \"RR\";", {"    algorithm RR........: true"}},
      {"ALGORITHM = \"omf\";", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Joined to the setting without a separator, so the setting has to end with its own semicolon.
    // The addresses are fixed here so that the slots line below can be written out.
    std::string slots = "OMF_SLOTS = [\"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\", \"10.0.0.4\"];";
    // The largest 32-bit port shows that the summary prints the number unsigned; printed as a
    // signed value it would read -1.
    loaded l = load_text(config_text(c.setting + slots, "127.0.0.1", "4294967295L"));
    ASSERT_EQ(l.result, config::load_ok);
    // Taken after the load, because the "omf" row logs a warning while loading that is no part of
    // the summary.
    std::size_t mark = test_env::log_mark();
    l.cfg.display();
    // Kept as raw text, since the count at the end needs the logger name and level that the
    // message texts no longer show.
    std::string log = test_env::log_since(mark);

    // The complete summary in order, with empty strings for its blank lines. Any added, dropped or
    // moved line fails the comparison, so a new summary line has to be entered here as well.
    std::vector<std::string> expected = {
        "======================    plugin   =====================",
        "Configuration plugin:",
        "",
        "- N2 Networking:",
        "    iface ................: lo",
        "    ip ...................: 127.0.0.1",
        "    port .................: 4294967295",
        "",
        "- SBI Networking:",
        "    iface ................: eth9",
        "    ip ...................: 127.0.1.2",
        "    port .................: 8090",
        "",
        "- NRF Networking:",
        "    iface ................: nrf0",
        "    ip ...................: 127.0.1.3",
        "    port .................: 8282",
        "",
    };
    expected.insert(expected.end(), c.algorithm_lines.begin(), c.algorithm_lines.end());
    // The time stamp line follows directly after the algorithm lines, or after the blank line when
    // no algorithm is set. The file does not name a path, so the default is shown.
    expected.push_back("    timestamp file .......: " + std::string(config::default_timestamp_file));
    expected.push_back("    omf slots ............: 10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4");
    // The file has no API group, so these are the defaults: 60 seconds idle, 10 seconds for the
    // header, 256 connections.
    expected.insert(expected.end(),
                    {"", "- API connections:", "    idle timeout .........: 60 s", "    header timeout .......: 10 s",
                     "    max connections ......: 256"});
    EXPECT_EQ(message_texts(log), expected);
    // Every summary line is an info line of the "configurations" logger.
    std::size_t count = 0;
    // Counts how often the logger and level marker occurs, moving one character past each hit so
    // that the same one is not found again.
    for (std::size_t at = log.find("] [configurations] [info ] "); at != std::string::npos;
         at = log.find("] [configurations] [info ] ", at + 1)) {
      ++count;
    }
    // As many markers as lines means that none was written by another logger or at another level,
    // which the comparison of the texts alone would not reveal.
    EXPECT_EQ(count, expected.size());
  }
}

namespace {

// line and err are separate because the log and standard error word some failures differently.
struct exit_case {
  std::string text;  // the configuration file; empty: no file at all
  std::string line;  // logged before the end
  std::string err;   // the last line on standard error, with or without the logging switches
};

// Lets a row reach the settings outside INTERFACES, since all three groups are present with a
// PORT. NGAP has no address here, which the loader refuses too, so such a row can print more than
// its own error; that is why err describes the last line only.
const std::string three_groups = "INTERFACES: { NGAP: { PORT = 1; }; SBI: { PORT = 2; }; NRF: { PORT = 3; }; };";

}  // namespace

// Every failed start ends with status 1 (a missing group too: a service manager must not take
// it for a clean stop) and says why on standard error even when nothing is logged.
TEST(ConfigPhase, EndsTheRelayBeforeAnyServiceOnAnUnusableFile) {
  const exit_case cases[] = {
      {"OTHER: { };", "SettingNotFoundException : PLUGIN", "plugin: the configuration file relay.conf has no group PLUGIN"},
      {"PLUGIN = 5;", "SettingTypeException : PLUGIN", "plugin: PLUGIN in relay.conf is not a group"},
      {"PLUGIN: { ALGORITHM = \"OMF\"; };", "SettingNotFoundException : PLUGIN.INTERFACES",
       "plugin: the configuration file relay.conf has no group PLUGIN.INTERFACES"},
      {"PLUGIN: { INTERFACES: { SBI: { }; NRF: { }; }; };", "SettingNotFoundException : PLUGIN.INTERFACES.NGAP",
       "plugin: the configuration file relay.conf has no group PLUGIN.INTERFACES.NGAP"},
      {"PLUGIN: { INTERFACES: { NGAP: { }; NRF: 5; }; };", "SettingNotFoundException : PLUGIN.INTERFACES.SBI",
       "plugin: the configuration file relay.conf has no group PLUGIN.INTERFACES.SBI"},
      {"PLUGIN: { INTERFACES: { NGAP: { }; SBI: { }; NRF = \"x\"; }; };", "SettingTypeException : PLUGIN.INTERFACES.NRF",
       "plugin: PLUGIN.INTERFACES.NRF in relay.conf is not a group"},
      {"", "I/O error while reading file relay.conf - FileIOException",
       "plugin: cannot read the configuration file relay.conf: No such file or directory"},
      {"PLUGIN: {\n\n ALGORITHM = ;\n};", "Parse error at relay.conf:3 - syntax error",
       "plugin: cannot parse the configuration file relay.conf, line 3: syntax error"},
      {"PLUGIN: { INTERFACES: { NGAP: { INTERFACE_NAME = \"nosuchif0\"; IPV4_ADDRESS = \"read\"; }; SBI: { PORT = 2; }; "
       "NRF: { PORT = 3; }; }; };",
       "Cannot resolve the address of interface nosuchif0 for PLUGIN.INTERFACES.NGAP",
       "plugin: Cannot resolve the address of interface nosuchif0 for PLUGIN.INTERFACES.NGAP"},
      {"PLUGIN: { OMF_SLOTS = [\"a\"]; " + three_groups + " };",
       "Setting PLUGIN.OMF_SLOTS must hold exactly 4 address strings, one per load-report slot",
       "plugin: Setting PLUGIN.OMF_SLOTS must hold exactly 4 address strings, one per load-report slot"},
      {"PLUGIN: { TIMESTAMP_FILE = 7; " + three_groups + " };",
       "Setting PLUGIN.TIMESTAMP_FILE must be the path of the time stamp file (a non-empty string)",
       "plugin: Setting PLUGIN.TIMESTAMP_FILE must be the path of the time stamp file (a non-empty string)"},
      {"PLUGIN: { UPLINK: { QUEUE_LIMIT = 0; }; " + three_groups + " };",
       "Setting PLUGIN.UPLINK.QUEUE_LIMIT must be a whole number from 1 to 1048576",
       "plugin: Setting PLUGIN.UPLINK.QUEUE_LIMIT must be a whole number from 1 to 1048576"},
      {"PLUGIN: { INTERFACES: { NGAP: { PORT = 1; }; SBI: { PORT = \"8090\"; }; NRF: { PORT = 3; }; }; };",
       "Setting PLUGIN.INTERFACES.SBI.PORT must be a port number (a whole number, without quotes)",
       "plugin: Setting PLUGIN.INTERFACES.SBI.PORT must be a port number (a whole number, without quotes)"},
      {"PLUGIN: { INTERFACES: { NGAP: { PORT = 1; }; SBI: { PROT = 8090; }; NRF: { PORT = 3; }; }; };",
       "Setting PLUGIN.INTERFACES.SBI.PORT is missing: the relay would use port 0, which nobody can find",
       "plugin: Setting PLUGIN.INTERFACES.SBI.PORT is missing: the relay would use port 0, which nobody can find"},
      {"PLUGIN: { LOG_LEVEL = \"INFO\"; " + three_groups + " };",
       "Setting PLUGIN.LOG_LEVEL must be one of \"trace\", \"debug\", \"info\", \"warn\", \"error\"",
       "plugin: Setting PLUGIN.LOG_LEVEL must be one of \"trace\", \"debug\", \"info\", \"warn\", \"error\""},
      // N2 text that is not an address would bind every address: the start ends instead.
      {"PLUGIN: { INTERFACES: { NGAP: { IPV4_ADDRESS = \"a,b\"; PORT = 1; }; SBI: { PORT = 2; }; NRF: { PORT = 3; }; }; };",
       "Setting PLUGIN.INTERFACES.NGAP.IPV4_ADDRESS must be one IPv4 or IPv6 address (\"0.0.0.0\" or \"::\" for every "
       "address, ADDRESSES for several), not \"a,b\"",
       "plugin: Setting PLUGIN.INTERFACES.NGAP.IPV4_ADDRESS must be one IPv4 or IPv6 address (\"0.0.0.0\" or \"::\" for "
       "every address, ADDRESSES for several), not \"a,b\""},
      {"PLUGIN: { METRICS: { IPV4_ADDRESS = \"127.0.0.1\"; PORT = 70000; }; " + three_groups + " };",
       "Setting PLUGIN.METRICS.PORT must be a port number from 1 to 65535",
       "plugin: Setting PLUGIN.METRICS.PORT must be a port number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    // Each file is tried with the log file and without any logging, since standard error must give
    // the reason in both runs.
    for (bool logging : {true, false}) {
      SCOPED_TRACE(c.text + (logging ? " with -r" : " without -o/-r"));
      std::string folder = frame_fixture::case_folder("phase");
      // An empty text means that no file is written, which produces the read error of its row.
      if (!c.text.empty()) frame_fixture::write_file(folder + "/relay.conf", c.text);
      // The relative name is what the messages repeat, so the expected lines can say relay.conf
      // without the folder.
      std::vector<std::string> argv = {"plugin", "-c", "relay.conf"};
      if (logging) argv.push_back("-r");
      child_process::child relay(frame_fixture::relay_program(), argv, {folder, {}, false});
      ASSERT_TRUE(relay.wait_for_exit());
      EXPECT_EQ(relay.ending(), "exit 1");
      const std::string err = relay.err();
      // Without any output there is no last line to cut out, so the test ends here.
      ASSERT_FALSE(err.empty());
      // Cuts out the last line. The search starts before the final newline: for "a\nb\n" it begins
      // at index 2, finds the newline at 1 and leaves "b\n". With a single line nothing is found,
      // and npos + 1 wraps to 0, so the whole text is compared.
      EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), c.err + "\n") << err;
      // Empty in both runs: -r sends the log to the file, and the reason for the end goes to
      // standard error.
      EXPECT_EQ(relay.out(), "");
      if (!logging) {
        // Without -r no log file may appear, and there is nothing further to read for this run.
        EXPECT_FALSE(frame_fixture::file_exists(folder + "/plugin.log"));
        continue;
      }
      std::string log = test_env::read_file(folder + "/plugin.log");
      // The marker before the text requires an error line of the plugin_app logger, and the
      // newline after it requires the message to end there. Other lines may stand around it.
      EXPECT_NE(log.find("] [plugin_app] [error] " + c.line + "\n"), std::string::npos) << log;
      // Stopped in the configuration phase: neither the summary nor the N2 transport phase.
      EXPECT_EQ(log.find("Configuration plugin:"), std::string::npos);
      EXPECT_EQ(log.find("Set N2 AMF IPv4 Addr"), std::string::npos);
    }
  }
}
