// Feeds arbitrary text to the configuration loader as a configuration file. Whatever the text,
// the loader must end with one of its three results, and a loaded configuration must be
// summarised without fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process_frame/logger.h"
#include "process_frame/plugin_config.h"

namespace {

// Texts that would make the loader read or write other files of this machine: an include
// directive, and the setting that names the time stamp file (which a load opens for writing).
bool names_other_files(const std::string& text) {
  return text.find("@include") != std::string::npos || text.find("TIMESTAMP_FILE") != std::string::npos;
}

int config_file = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Logger::init("fuzz", false, false);  // loggers without sinks: nothing is written
  config_file = memfd_create("fuzz.conf", 0);
  if (config_file < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (names_other_files(text)) return -1;  // not added to the corpus

  if (ftruncate(config_file, 0) != 0 || pwrite(config_file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  config::plugin_config loaded;
  const int result = loaded.load("/proc/self/fd/" + std::to_string(config_file));
  if (result != config::load_ok && result != config::load_missing_group && result != config::load_unusable) {
    std::abort();
  }
  if (result == config::load_ok) loaded.display();
  return 0;
}
