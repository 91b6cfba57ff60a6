#pragma once
// Small helpers shared by the process frame tests: the programs under test, files in a case
// folder, the text parts of log lines, and configurations loaded from text.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_frame/child_process.h"
#include "process_frame/plugin_config.h"
#include "support/test_env.h"

namespace frame_fixture {

inline std::string relay_program() { return std::string(PLUGIN_BINARY_DIR) + "/plugin"; }
inline std::string probe_program() { return std::string(PLUGIN_BINARY_DIR) + "/tests/process_frame/frame_probe"; }

// A fresh folder for one case, below the test binary's private folder.
inline std::string case_folder(const std::string& stem) {
  return child_process::make_folder(test_env::private_folder(), stem);
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The message text of every log line in `log` (what follows "] [<level>] ").
inline std::vector<std::string> message_texts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // The level field is the fourth bracketed field; continuation lines of a message that
    // carries its own line break are kept whole.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find("] ", at == 0 ? 0 : at + 2);
    }
    texts.push_back(line[0] == '[' && at != std::string::npos ? line.substr(at + 2) : line);
  }
  return texts;
}

// A configuration with the three interface groups, and `plugin_extra` inside PLUGIN.
inline std::string config_text(const std::string& plugin_extra, const std::string& ngap_address = "127.0.0.1",
                               const std::string& ngap_port = "38412") {
  return "PLUGIN:\n{\n" + plugin_extra +
         "\n  INTERFACES:\n  {\n"
         "    NGAP: { INTERFACE_NAME = \"lo\"; IPV4_ADDRESS = \"" + ngap_address + "\"; PORT = " + ngap_port + "; };\n"
         "    SBI: { INTERFACE_NAME = \"eth9\"; IPV4_ADDRESS = \"127.0.1.2\"; PORT = 8090; };\n"
         "    NRF: { INTERFACE_NAME = \"nrf0\"; IPV4_ADDRESS = \"127.0.1.3\"; PORT = 8282; };\n"
         "  };\n};\n";
}

// A configuration with `plugin_extra` inside PLUGIN, written to a file of its own and loaded:
// the configuration, what its load returned, and what was logged meanwhile.
struct loaded_config {
  config::plugin_config cfg;
  int result = 0;
  std::string log;
};

inline loaded_config load_plugin_extra(const std::string& plugin_extra) {
  static int serial = 0;
  std::string path = test_env::private_folder() + "/extra" + std::to_string(++serial) + ".conf";
  write_file(path, config_text(plugin_extra));
  loaded_config l;
  std::size_t mark = test_env::log_mark();
  l.result = l.cfg.load(path);
  l.log = test_env::log_since(mark);
  return l;
}

}  // namespace frame_fixture
