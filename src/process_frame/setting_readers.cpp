/*
 * Checks single settings for the configuration groups. The two readers accept libconfig's 32-bit
 * and 64-bit integers, log an error and return false on an unusable value, and write the caller's
 * field only on success, so a default held there survives. The two warning helpers return nothing
 * and so refuse nothing.
 */
#include "process_frame/setting_readers.h"

#include <strings.h>
#include <sys/stat.h>

#include <libconfig.h++>

#include "process_frame/startup_report.h"

namespace config {

bool read_count(const libconfig::Setting& group, const char* name, long long least, long long most,
                uint32_t& field) {
  if (!group.exists(name)) return true;
  const libconfig::Setting& setting = group[name];
  // Starts just below the range, so a setting of neither integer type, such as "8" in quotes or
  // 8.0, fails the same test as a number out of range.
  long long value = least - 1;
  if (setting.getType() == libconfig::Setting::TypeInt) value = static_cast<int>(setting);
  if (setting.getType() == libconfig::Setting::TypeInt64) value = static_cast<long long>(setting);
  if (value < least || value > most) {
    startup_error("Setting %s must be a whole number from %lld to %lld", setting.getPath().c_str(), least, most);
    return false;
  }
  // The cast keeps the value only while callers pass a `least` of 0 or more and a `most` that fits
  // 32 bits.
  field = static_cast<uint32_t>(value);
  return true;
}

bool read_port(const libconfig::Setting& interface_group, uint32_t& port) {
  const std::string path = interface_group.getPath() + ".PORT";
  if (!interface_group.exists("PORT")) {
    startup_error("Setting %s is missing: the relay would use port 0, which nobody can find", path.c_str());
    return false;
  }
  const libconfig::Setting& setting = interface_group["PORT"];
  long long value = -1;
  if (setting.getType() == libconfig::Setting::TypeInt) value = static_cast<int>(setting);
  if (setting.getType() == libconfig::Setting::TypeInt64) value = static_cast<long long>(setting);
  // The bound is that of the field, not of a port: 65616 passes, and its low 16 bits give port 80.
  if (value < 0 || value > static_cast<long long>(UINT32_MAX)) {
    startup_error("Setting %s must be a port number (a whole number, without quotes)", path.c_str());
    return false;
  }
  port = static_cast<uint32_t>(value);
  return true;
}

void warn_about_algorithm_case(const std::string& algorithm) {
  for (const char* known : {"WRR", "RR", "OMF"}) {
    // An exact "WRR" matches here too, so this is meant for names the caller has not recognised.
    if (strcasecmp(algorithm.c_str(), known) != 0) continue;
    startup_warning("ALGORITHM \"%s\" is not \"%s\" (names are case-sensitive): no algorithm is set",
                    algorithm.c_str(), known);
    return;
  }
}

void warn_when_folder_is_missing(const char* name, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "/var/log/a.txt" gives /var/log, "/a.txt" gives / and "a.txt" gives the working directory.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat info;
  if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  startup_warning("The folder %s of %s does not exist: nothing can be written to %s", folder.c_str(), name,
                  path.c_str());
}

}  // namespace config
