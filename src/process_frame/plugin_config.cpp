#include "process_frame/plugin_config.h"

config::plugin_config plugin_cfg;

namespace config {
int plugin_config::load(const std::string&) { return load_unusable; }
int plugin_config::load_interface(const libconfig::Setting&, interface_cfg_s&) { return 0; }
int plugin_config::getip(std::string&, std::string&) { return -1; }
void plugin_config::display() {}
}  // namespace config
