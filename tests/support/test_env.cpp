/*
 * Gives tests their surroundings: a temporary working folder, the log written there, and the
 * process-wide objects of the relay. The folder has to be entered first, since the log readers
 * build their path from it. A test takes log_mark, acts, then passes the mark to log_since to see
 * only the new text. The counters and the time stamp file are function statics, so the uplink
 * links and the tests asking for them share the same objects.
 */
#include "support/test_env.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "process_frame/logger.h"
#include "relay/amf_registry.h"
#include "relay/plugin_app.h"

namespace test_env {

namespace {
std::string folder;
}

void enter_private_folder_with_log() {
  char name[] = "/tmp/plugin-test.XXXXXX";
  // mkdtemp replaces the X's in name itself, so name must be a writable array and holds the real
  // path afterwards.
  if (mkdtemp(name) == nullptr || chdir(name) != 0) throw std::runtime_error("cannot make a test folder");
  folder = name;
  Logger::init("plugin", false, true);
}

const std::string& private_folder() { return folder; }

std::size_t log_mark() { return log_since(0).size(); }

std::string log_since(std::size_t mark) {
  Logger::flush_all();
  std::string text = read_file(folder + "/plugin.log");
  // A mark past the end gives an empty string, where substr alone would throw std::out_of_range.
  return mark <= text.size() ? text.substr(mark) : std::string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string data_path(const std::string& name) { return std::string(PLUGIN_SOURCE_DIR) + "/tests/data/" + name; }

int open_descriptor_count() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

void set_amf_list(const std::vector<std::string>& addresses) {
  amf_application::registry.replace_amf_ip_list(addresses);
}

std::vector<std::string> amf_list() { return amf_application::registry.amf_ip_list_copy(); }

amf_application::timestamp_file& timestamps() {
  static amf_application::timestamp_file file(timestamp_plugin);
  return file;
}

relay_counters& relay_counts() {
  static relay_counters counts;
  return counts;
}

api_counters& api_counts() {
  static api_counters counts;
  return counts;
}

amf_application::uplink_links uplink_links() {
  amf_application::uplink_links links;
  links.counts = &relay_counts();
  links.registry = &amf_application::registry;
  links.timestamps = &timestamps();
  return links;
}

sctp::message_handler relay_uplink() {
  // The handler captures nothing and goes through the global app, so the links must be connected
  // before it is handed out.
  plugin_app_inst.connect(uplink_links());
  return [](tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t in_streams, uint16_t out_streams) {
    plugin_app_inst.handle_receive(message, assoc_id, stream, in_streams, out_streams);
  };
}

}  // namespace test_env
