/*
 * Parses the command line with getopt_long into static members that the getters of Options hand
 * out. parse runs parseInputOptions over all arguments, then validateOptions for the one required
 * option, and leaves the reason for a refusal in m_refusal. The members are not reset between
 * calls, so a second parse would add to the results of the first.
 */
#include "process_frame/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "process_frame/build_version.h"
#include "process_frame/exit_control.h"

// Bit set of the *_seen flags; validateOptions tests it for -c.
int Options::options = 0;
std::string Options::m_libconfigcfg;
bool Options::m_log_rot_file_log = false;
bool Options::m_log_stdout = false;
std::string Options::m_refusal;

namespace {
constexpr const char* short_options = "horc:";
// Long only: -V stays an unknown option, as it always was.
constexpr int version_option = 0x100;

// With a null flag pointer getopt_long returns the last column, so a long option lands in the same
// case as its short form. The all-zero row ends the table.
const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"libconfigcfg", required_argument, nullptr, 'c'},
    {"stdoutlog", no_argument, nullptr, 'o'},
    {"rotatelog", no_argument, nullptr, 'r'},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// How the refused argument at argv[optind - 1] is named on standard error.
std::string refused_argument(int argc, char** argv) {
  if (optopt == 'c') return "-c needs a FILE";
  const bool takes_none = optopt == 'o' || optopt == 'r' || optopt == 'h' || optopt == version_option;
  // An unknown short option is named from optopt, because in a cluster such as -ox optind may not
  // have moved past the word yet.
  if (optopt != 0 && !takes_none) return std::string("-") + static_cast<char>(optopt) + " is not an option";
  // A faulty long option has already been stepped over, so its word is at optind - 1.
  // "--rotatelog=5" is cut at '=' and gives "--rotatelog takes no value"; "--foo=1" gives "--foo
  // is not an option".
  std::string word = optind - 1 < argc ? argv[optind - 1] : "";
  word = word.substr(0, word.find('='));
  return word + (takes_none ? " takes no value" : " is not an option");
}

}  // namespace

// A missing -c is reported only when the arguments themselves were fine. Without arguments the
// refusal reads "-c FILE is required; see --help".
bool Options::parse(int argc, char** argv) {
  bool accepted = parseInputOptions(argc, argv);
  if (accepted && !validateOptions()) m_refusal = "-c FILE is required";
  if (!m_refusal.empty()) m_refusal += "; see --help";
  return accepted && validateOptions();
}

// Goes on after a faulty argument, so that m_refusal lists them all, separated by commas.
bool Options::parseInputOptions(int argc, char** argv) {
  bool result = true;
  int c;
  // getopt_long's own diagnostics on standard error stay on (opterr is left as it is), so
  // they come before the relay's line for the same argument.
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        help();
        // Must not return: there is no break, and control would run on into the next case.
        exit_control::flush_and_exit(0);
      case 'c':
        // Copied into a string; when -c is repeated, the last one counts.
        m_libconfigcfg = optarg;
        options |= libconfig_seen;
        break;
      case 'o':
        m_log_stdout = true;
        options |= stdout_seen;
        break;
      case 'r':
        m_log_rot_file_log = true;
        options |= rotate_seen;
        break;
      case version_option:
        std::printf("%s\n", build_version_line());
        exit_control::flush_and_exit(0);
      default:
        // optopt names the option the parser found faulty (0 for an unknown long name).
        switch (optopt) {
          case 'o':
            std::printf("Option -o do not requires an argument, can be also set with option -r.\n");
            break;
          case 'r':
            std::printf("Option -r do not requires an argument, can be also set with option -o.\n");
            break;
          case 'c':
            std::printf("Option -l (libconfig config) requires an argument\n");
            break;
          default:
            std::printf("Unrecognized option [%d]\n", c);
            break;
        }
        m_refusal += (m_refusal.empty() ? "" : ", ") + refused_argument(argc, argv);
        result = false;
        break;
    }
  }
  return result;
}

bool Options::validateOptions() { return (options & libconfig_seen) != 0; }

void Options::help() {
  std::printf(
      "\n"
      "Usage:  plugin  [OPTIONS]...\n"
      "  -h, --help                   Print help and exit\n"
      "  -c, --libconfigcfg filename  Read the application configuration from this file.\n"
      "  -o, --stdoutlog              Send the application logs to STDOUT fd.\n"
      "  -r, --rotatelog              Send the application logs to local file (in  current working directory).\n");
}
