#pragma once
// Readers of single optional settings inside a group, shared by the configuration groups.

#include <cstdint>
#include <string>

namespace libconfig {
class Setting;
}

namespace config {

// The whole number `name` of `group` within [least, most] into `field`; an absent setting
// leaves `field` as it is. false, after an error line on plugin_app and standard error, when it is unusable.
bool read_count(const libconfig::Setting& group, const char* name, long long least, long long most,
                uint32_t& field);

// The PORT of an interface group into `port`: required, and a whole number (a larger one than
// 65535 is kept as written; the servers take its low 16 bits). false, after an error line on
// plugin_app and standard error, when it is missing or of another kind.
bool read_port(const libconfig::Setting& interface_group, uint32_t& port);

// A warning when `algorithm` names a known algorithm only if case is ignored (it sets none).
void warn_about_algorithm_case(const std::string& algorithm);

// A warning when the folder that would hold the file `path` (setting `name`) does not exist:
// nothing could be written there.
void warn_when_folder_is_missing(const char* name, const std::string& path);

}  // namespace config
