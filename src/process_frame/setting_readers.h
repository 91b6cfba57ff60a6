#pragma once
// Readers of single optional settings inside a group, shared by the configuration groups.

#include <cstdint>

namespace libconfig {
class Setting;
}

namespace config {

// The whole number `name` of `group` within [least, most] into `field`; an absent setting
// leaves `field` as it is. false, after an error line on plugin_app and standard error, when it is unusable.
bool read_count(const libconfig::Setting& group, const char* name, long long least, long long most,
                uint32_t& field);

}  // namespace config
