/*
 * Loads the connection limits of the API group and prints them. load_api fills a scratch struct
 * and assigns it in one step, so the caller sees either a complete new set or its old values. A
 * missing group counts as success and leaves the caller's struct alone.
 */
#include "process_frame/api_config.h"

#include <libconfig.h++>

#include "process_frame/logger.h"
#include "process_frame/startup_report.h"
#include "process_frame/setting_readers.h"

namespace config {

const std::vector<std::string> api_setting_names = {"IDLE_TIMEOUT", "HEADER_TIMEOUT", "MAX_CONNECTIONS"};

bool load_api(const libconfig::Setting& plugin, api_cfg_s& api) {
  if (!plugin.exists("API")) return true;
  const libconfig::Setting& group = plugin["API"];
  if (!group.isGroup()) {
    startup_error("Setting %s must be a group", group.getPath().c_str());
    return false;
  }
  api_cfg_s read;
  bool usable = read_count(group, "IDLE_TIMEOUT", 1, 86400, read.idle_timeout_seconds);
  // Calling read_count before && lets one start report problems in several settings.
  usable = read_count(group, "HEADER_TIMEOUT", 1, 86400, read.header_timeout_seconds) && usable;
  usable = read_count(group, "MAX_CONNECTIONS", 1, 65536, read.max_connections) && usable;
  if (!usable) return false;
  api = read;
  return true;
}

void display_api(named_logger& log, const api_cfg_s& api) {
  log.info("%s", "");
  log.info("- API connections:");
  log.info("    idle timeout .........: %u s", api.idle_timeout_seconds);
  log.info("    header timeout .......: %u s", api.header_timeout_seconds);
  log.info("    max connections ......: %u", api.max_connections);
}

}  // namespace config
