#pragma once
// The names the relay knows in each group of its configuration file. A setting in one of these
// groups that is not listed gets a warning naming it and the known names (a misspelt PORT
// would otherwise silently become port 0). Whoever adds a setting adds its name here.

#include <string>
#include <vector>

namespace libconfig {
class Config;
}

namespace config {

struct known_group {
  std::string path;                // e.g. "PLUGIN.INTERFACES.SBI"
  std::vector<std::string> names;  // the settings the relay reads in it
};

const std::vector<known_group>& known_settings();

// Warns (log and standard error) about every unknown setting of a known group that is present,
// and about an interface group without PORT. Changes nothing: the file still loads as before.
void warn_about_unknown_settings(const libconfig::Config& cfg);

}  // namespace config
