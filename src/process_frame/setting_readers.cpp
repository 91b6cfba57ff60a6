#include "process_frame/setting_readers.h"

#include <libconfig.h++>

#include "process_frame/startup_report.h"

namespace config {

bool read_count(const libconfig::Setting& group, const char* name, long long least, long long most,
                uint32_t& field) {
  if (!group.exists(name)) return true;
  const libconfig::Setting& setting = group[name];
  long long value = least - 1;
  if (setting.getType() == libconfig::Setting::TypeInt) value = static_cast<int>(setting);
  if (setting.getType() == libconfig::Setting::TypeInt64) value = static_cast<long long>(setting);
  if (value < least || value > most) {
    startup_error("Setting %s must be a whole number from %lld to %lld", setting.getPath().c_str(), least, most);
    return false;
  }
  field = static_cast<uint32_t>(value);
  return true;
}

}  // namespace config
