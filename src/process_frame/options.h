#pragma once
// The command line: a configuration file (required) and the two logging switches.

#include <string>

class Options {
 public:
  static bool parse(int argc, char** argv);
  static bool parseInputOptions(int argc, char** argv);
  static bool validateOptions();
  static void help();

  static const std::string& getlibconfigConfig() { return m_libconfigcfg; }
  static const bool& getlogRotFilelog() { return m_log_rot_file_log; }
  static const bool& getlogStdout() { return m_log_stdout; }
  // After parse returned false: why, in one line for standard error ("-c FILE is required;
  // see --help", or the refused arguments); empty otherwise.
  static const std::string& refusal() { return m_refusal; }

 private:
  enum : int { libconfig_seen = 0x1, stdout_seen = 0x2, rotate_seen = 0x4 };
  static int options;
  static std::string m_libconfigcfg;
  static bool m_log_rot_file_log;
  static bool m_log_stdout;
  static std::string m_refusal;
};
