#include "process_frame/options.h"

#include <getopt.h>

#include <cstdio>

#include "process_frame/exit_control.h"

int Options::options = 0;
std::string Options::m_libconfigcfg;
bool Options::m_log_rot_file_log = false;
bool Options::m_log_stdout = false;

namespace {
constexpr const char* short_options = "horc:";

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"libconfigcfg", required_argument, nullptr, 'c'},
    {"stdoutlog", no_argument, nullptr, 'o'},
    {"rotatelog", no_argument, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};
}  // namespace

bool Options::parse(int argc, char** argv) {
  bool accepted = parseInputOptions(argc, argv);
  return accepted && validateOptions();
}

bool Options::parseInputOptions(int argc, char** argv) {
  bool result = true;
  int c;
  // getopt_long's own diagnostics on standard error stay on (opterr is left as it is), so
  // they come before the relay's line for the same argument.
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        help();
        exit_control::flush_and_exit(0);
      case 'c':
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
