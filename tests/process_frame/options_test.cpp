// The command line, checked through the real executable: what it writes on standard output
// and standard error, and how it ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"

namespace {

using frame_fixture::file_exists;

// Compared as the whole output in the help cases, so the leading blank line and the double blank
// before "current" are part of the expectation.
const std::string help_text =
    "\n"
    "Usage:  plugin  [OPTIONS]...\n"
    "  -h, --help                   Print help and exit\n"
    "  -c, --libconfigcfg filename  Read the application configuration from this file.\n"
    "  -o, --stdoutlog              Send the application logs to STDOUT fd.\n"
    "  -r, --rotatelog              Send the application logs to local file (in  current working directory).\n";
const std::string failed = "Options::parse() failed\n";
// The number does not depend on the option: -x, -V, --bogus and --help=now all give this same
// line. Standard error is where the option is named.
const std::string unrecognized = "Unrecognized option [63]\n";
const std::string needs_file = "Option -l (libconfig config) requires an argument\n";
const std::string o_no_argument = "Option -o do not requires an argument, can be also set with option -r.\n";
const std::string r_no_argument = "Option -r do not requires an argument, can be also set with option -o.\n";
const std::string required = "plugin: -c FILE is required; see --help\n";

// Loading this file stops the relay (status 1, a line on standard error) right after the
// command line was accepted.
const std::string stops_after_load = "stop.conf";
const std::string stopped = "plugin: the configuration file stop.conf has no group PLUGIN\n";

// The cases fill these fields by position, so a new or moved field means changing every row.
struct options_case {
  std::vector<std::string> args;
  std::string out;           // the whole standard output, or a part of it (out_is_part)
  bool out_is_part;
  std::string err;           // the whole standard error: the C library's and the relay's lines
  int status;
  bool log_file;             // ./plugin.log exists afterwards
};

// The rows copy the strings defined above, and objects in one file are constructed in order, so
// those strings must stay above this table. Unique beginnings of long options work (--std, --he,
// --vers), loose words are skipped, and the last -c wins. Bad options are collected: --bogus with
// -x gives two lines on standard output but one closing line on standard error. Help ends the
// parsing where it stands, so "--he -x -c" never complains, while "-x -h" complains about -x first
// and still ends with 0.
const std::vector<options_case> cases = {
    {{"-c", stops_after_load}, "", false, stopped, 1, false},
    {{"--libconfigcfg", stops_after_load, "-o", "-r"}, "[plugin_app] [start] Options parsed!", true, stopped, 1, true},
    {{"--libconf=" + stops_after_load, "--std"}, "configuration file(" + stops_after_load + ")", true, stopped, 1,
     false},
    {{"word", "-c", stops_after_load, "other"}, "", false, stopped, 1, false},
    {{"-c", "missing.conf", "-c", stops_after_load, "-o"}, "configuration file(" + stops_after_load + ")", true,
     stopped, 1, false},
    {{"-o"}, failed, false, required, 1, false},
    {{}, failed, false, required, 1, false},
    {{"-c"}, needs_file + failed, false,
     "plugin: option requires an argument -- 'c'\nplugin: -c needs a FILE; see --help\n", 1, false},
    {{"-o", "--libconfigcfg"}, needs_file + failed, false,
     "plugin: option '--libconfigcfg' requires an argument\nplugin: -c needs a FILE; see --help\n", 1, false},
    {{"-c", stops_after_load, "--stdoutlog=yes"}, o_no_argument + failed, false,
     "plugin: option '--stdoutlog' doesn't allow an argument\nplugin: --stdoutlog takes no value; see --help\n", 1,
     false},
    {{"-c", stops_after_load, "--rotatelog=yes"}, r_no_argument + failed, false,
     "plugin: option '--rotatelog' doesn't allow an argument\nplugin: --rotatelog takes no value; see --help\n", 1,
     false},
    {{"-x", "-c", stops_after_load}, unrecognized + failed, false,
     "plugin: invalid option -- 'x'\nplugin: -x is not an option; see --help\n", 1, false},
    {{"--bogus", "-x", "-c", stops_after_load}, unrecognized + unrecognized + failed, false,
     "plugin: unrecognized option '--bogus'\nplugin: invalid option -- 'x'\n"
     "plugin: --bogus is not an option, -x is not an option; see --help\n",
     1, false},
    {{"-c", stops_after_load, "--help=now"}, unrecognized + failed, false,
     "plugin: option '--help' doesn't allow an argument\nplugin: --help takes no value; see --help\n", 1, false},
    {{"-V", "-c", stops_after_load}, unrecognized + failed, false,
     "plugin: invalid option -- 'V'\nplugin: -V is not an option; see --help\n", 1, false},
    {{"-c", stops_after_load, "--version=1"}, unrecognized + failed, false,
     "plugin: option '--version' doesn't allow an argument\nplugin: --version takes no value; see --help\n", 1, false},
    {{"--version", "-c", stops_after_load}, "plugin 0.1.0 (commit ", true, "", 0, false},
    {{"-o", "--vers"}, "plugin 0.1.0 (commit ", true, "", 0, false},
    {{"-x", "-h"}, unrecognized + help_text, false, "plugin: invalid option -- 'x'\n", 0, false},
    {{"--he", "-x", "-c"}, help_text, false, "", 0, false},
    {{"-c", stops_after_load, "-o", "-r", "-h"}, help_text, false, "", 0, false},
};

// Names the failing case in the test output: {"-x", "-h"} reads "plugin -x -h". Nothing is quoted,
// so it serves for reading only.
std::string describe(const std::vector<std::string>& args) {
  std::string text = "plugin";
  for (const auto& a : args) text += " " + a;
  return text;
}

}  // namespace

TEST(CommandLine, WritesTheExactLinesAndEndsWithTheRightStatus) {
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    // The plugin.log check at the end needs a folder in which no earlier case has left a log.
    std::string folder = frame_fixture::case_folder("options");
    frame_fixture::write_file(folder + "/" + stops_after_load, "OTHER: { };\n");
    // The C library begins its messages with argv[0], which is why the expected lines start with
    // "plugin: " whatever the path of the executable is.
    std::vector<std::string> argv = {"plugin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    // The relay runs inside the folder: the relative name stop.conf is found there, and plugin.log
    // is written there.
    child_process::child relay(frame_fixture::relay_program(), argv, {folder, {}, false});
    // The status and the complete output are known only once the process has ended. A relay that
    // does not end stops the whole test, not just this case.
    ASSERT_TRUE(relay.wait_for_exit());
    EXPECT_EQ(relay.ending(), "exit " + std::to_string(c.status));
    // Log lines and the commit in the version line change from run to run or build to build, so
    // those cases look for a fixed part.
    if (c.out_is_part) {
      EXPECT_NE(relay.out().find(c.out), std::string::npos) << relay.out();
    } else {
      EXPECT_EQ(relay.out(), c.out);
    }
    EXPECT_EQ(relay.err(), c.err);
    // Checked in both directions. With "-o -r -h" the file must be absent although -r was given,
    // because help ends the relay first.
    EXPECT_EQ(file_exists(folder + "/plugin.log"), c.log_file);
  }
}
