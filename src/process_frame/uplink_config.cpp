/*
 * Turns the UPLINK group into an uplink_cfg_s and prints it in the summary. load_uplink reads the
 * settings into a local copy, through read_choice for words and read_count for numbers, then
 * checks those that depend on each other and fills in the default that depends on the routing.
 * Only a copy that passed replaces the caller's, so a failed load leaves that untouched, as does
 * an absent group, which counts as success. The name functions turn the values back into the words
 * of the file.
 */
#include "process_frame/uplink_config.h"

#include <algorithm>
#include <libconfig.h++>

#include "process_frame/logger.h"
#include "process_frame/startup_report.h"
#include "process_frame/setting_readers.h"

namespace config {

// A setting read in load_uplink must be listed here too, or the misspelt-setting warning would not
// know it.
const std::vector<std::string> uplink_setting_names = {
    "MODE", "HTTP", "CONNECTIONS_PER_AMF", "STREAMS_PER_AMF", "QUEUE_LIMIT", "AMF_DOWN_SECONDS",
    "ROUTING", "NON_UE", "BINDINGS_LIMIT", "EJECT_AFTER_FAILURES", "EJECT_MAX_SECONDS", "STALL_SECONDS",
    "NG_SETUP_WAIT_MS",
    "FAN_OUT_FAILURE_WAIT_MS",
    "ENGINE_THREADS",
};

namespace {

constexpr const char* uplink_group = "UPLINK";

// One text setting that must be one of a few words.
template <typename Value>
struct choice {
  const char* word;
  Value value;
};

// N comes from the table passed in, so a new word needs only a new row there. An absent setting
// leaves `field` at its default and counts as success.
template <typename Value, std::size_t N>
bool read_choice(const libconfig::Setting& group, const char* name, const choice<Value> (&choices)[N], Value& field) {
  if (!group.exists(name)) return true;
  const libconfig::Setting& setting = group[name];
  // HTTP = 2 without quotes is an integer to libconfig, so it is refused with the same error as an
  // unknown word. The words are compared case-sensitively.
  if (setting.getType() == libconfig::Setting::TypeString) {
    const std::string text = setting.c_str();
    for (const auto& c : choices) {
      if (text == c.word) {
        field = c.value;
        return true;
      }
    }
  }
  std::string words;
  for (std::size_t i = 0; i < N; ++i) {
    // Joins the accepted words for the error: two give "1.1" or "2", and three would give "a", "b"
    // or "c".
    words += (i == 0 ? "\"" : (i + 1 == N ? " or \"" : ", \"")) + std::string(choices[i].word) + "\"";
  }
  startup_error("Setting %s must be %s", setting.getPath().c_str(), words.c_str());
  return false;
}

// The words in these tables and in the name functions below must stay the same, or the summary
// would show a word that the file does not accept.
constexpr choice<uplink_mode> mode_choices[] = {{"synchronous", uplink_mode::synchronous},
                                                {"pipelined", uplink_mode::pipelined}};
constexpr choice<uplink_http> http_choices[] = {{"1.1", uplink_http::http1_1}, {"2", uplink_http::http2}};
constexpr choice<uplink_routing> routing_choices[] = {{"rotation", uplink_routing::rotation},
                                                      {"ue-sticky", uplink_routing::ue_sticky}};
constexpr choice<uplink_non_ue> non_ue_choices[] = {{"rotation", uplink_non_ue::rotation}, {"all", uplink_non_ue::all}};

}  // namespace

// Whatever is not pipelined reads as synchronous, so a new mode needs a branch here besides its
// row in the table.
const char* uplink_mode_name(uplink_mode mode) {
  return mode == uplink_mode::pipelined ? "pipelined" : "synchronous";
}

const char* uplink_http_name(uplink_http http) { return http == uplink_http::http2 ? "2" : "1.1"; }

const char* uplink_routing_name(uplink_routing routing) {
  return routing == uplink_routing::ue_sticky ? "ue-sticky" : "rotation";
}

const char* uplink_non_ue_name(uplink_non_ue non_ue) { return non_ue == uplink_non_ue::all ? "all" : "rotation"; }

bool load_uplink(const libconfig::Setting& plugin, uplink_cfg_s& uplink) {
  if (!plugin.exists(uplink_group)) return true;
  const libconfig::Setting& group = plugin[uplink_group];
  if (!group.isGroup()) {
    startup_error("Setting %s must be a group", group.getPath().c_str());
    return false;
  }
  uplink_cfg_s read;
  read.present = true;
  // Every setting is checked, so one start reports every unusable one.
  bool usable = read_choice(group, "MODE", mode_choices, read.mode);
  // The reader comes first in the expression, since && would skip it after an earlier failure.
  usable = read_choice(group, "HTTP", http_choices, read.http) && usable;
  usable = read_count(group, "CONNECTIONS_PER_AMF", 1, 1024, read.connections_per_amf) && usable;
  usable = read_count(group, "STREAMS_PER_AMF", 1, 1000, read.streams_per_amf) && usable;
  usable = read_count(group, "QUEUE_LIMIT", 1, 1048576, read.queue_limit) && usable;
  // Kept apart from usable because the later comparison with EJECT_MAX_SECONDS makes sense only
  // when both were read: a refused value leaves the default of 5 here.
  const bool down_usable = read_count(group, "AMF_DOWN_SECONDS", 0, 86400, read.amf_down_seconds);
  usable = down_usable && usable;
  usable = read_choice(group, "ROUTING", routing_choices, read.routing) && usable;
  usable = read_choice(group, "NON_UE", non_ue_choices, read.non_ue) && usable;
  usable = read_count(group, "BINDINGS_LIMIT", 1, 100000000, read.bindings_limit) && usable;
  usable = read_count(group, "EJECT_AFTER_FAILURES", 1, 1000, read.eject_after_failures) && usable;
  const bool max_usable = read_count(group, "EJECT_MAX_SECONDS", 1, 86400, read.eject_max_seconds);
  usable = max_usable && usable;
  usable = read_count(group, "STALL_SECONDS", 1, 3600, read.stall_seconds) && usable;
  usable = read_count(group, "NG_SETUP_WAIT_MS", 1, 60000, read.ng_setup_wait_ms) && usable;
  usable = read_count(group, "FAN_OUT_FAILURE_WAIT_MS", 1, 60000, read.fan_out_failure_wait_ms) && usable;
  const bool threads_usable = read_count(group, "ENGINE_THREADS", 1, 16, read.engine_threads);
  usable = threads_usable && usable;
  // Presence is asked of the file because the value cannot tell: 1 is both the default and a valid
  // setting.
  read.engine_threads_given = group.exists("ENGINE_THREADS");
  // Only the pipelined engine has threads of its own to share the associations between.
  if (threads_usable && read.engine_threads_given && read.mode != uplink_mode::pipelined) {
    startup_error("Setting %s.ENGINE_THREADS needs MODE = \"pipelined\"", group.getPath().c_str());
    usable = false;
  }
  // A file written before the cap existed keeps a base time above its default.
  if (!group.exists("EJECT_MAX_SECONDS")) read.eject_max_seconds = std::max(read.eject_max_seconds, read.amf_down_seconds);
  // With AMF_DOWN_SECONDS = 600 and no cap in the file, the cap has just been raised from 300 to
  // 600 and this passes; with a cap of 300 in the file it is an error.
  if (down_usable && max_usable && read.eject_max_seconds < read.amf_down_seconds) {
    startup_error("Setting %s.EJECT_MAX_SECONDS (%u) must be at least AMF_DOWN_SECONDS (%u)",
                  group.getPath().c_str(), read.eject_max_seconds, read.amf_down_seconds);
    usable = false;
  }
  if (!usable) return false;
  // In a pool, an AMF that never had NG Setup on an association drops that association's UE
  // messages: every AMF must get the NGSetupRequest.
  read.non_ue_given = group.exists("NON_UE");
  if (read.routing == uplink_routing::ue_sticky && !read.non_ue_given) read.non_ue = uplink_non_ue::all;
  // Rotation can only come from the file at this point, because the default has just been turned
  // into all. It is allowed: the load warns and still succeeds.
  if (read.routing == uplink_routing::ue_sticky && read.non_ue == uplink_non_ue::rotation) {
    startup_warning(
        "NON_UE = \"rotation\" with ROUTING = \"ue-sticky\": each NGSetupRequest reaches one AMF only, and AMFs "
        "that never had NG Setup on an association may drop its UEs' messages");
  }
  uplink = read;
  return true;
}

// Prints the values in force, so settings left out show their defaults, and the eject cap and
// non-UE choice show what load_uplink derived.
void display_uplink(named_logger& log, const uplink_cfg_s& uplink) {
  if (!uplink.present) return;
  log.info("%s", "");
  log.info("- Uplink:");
  log.info("    mode .................: %s", uplink_mode_name(uplink.mode));
  log.info("    http .................: %s", uplink_http_name(uplink.http));
  log.info("    connections per amf ..: %u", uplink.connections_per_amf);
  log.info("    streams per amf ......: %u", uplink.streams_per_amf);
  log.info("    queue limit ..........: %u", uplink.queue_limit);
  log.info("    amf down seconds .....: %u", uplink.amf_down_seconds);
  log.info("    eject after failures .: %u", uplink.eject_after_failures);
  log.info("    eject max seconds ....: %u", uplink.eject_max_seconds);
  log.info("    stall seconds ........: %u", uplink.stall_seconds);
  log.info("    routing ..............: %s", uplink_routing_name(uplink.routing));
  log.info("    non ue ...............: %s", uplink_non_ue_name(uplink.non_ue));
  log.info("    bindings limit .......: %u", uplink.bindings_limit);
  log.info("    ng setup wait ms .....: %u", uplink.ng_setup_wait_ms);
  // Only the pool routing fans out setups whose failures wait.
  if (uplink.routing == uplink_routing::ue_sticky) log.info("    failure wait ms ......: %u", uplink.fan_out_failure_wait_ms);
  if (uplink.engine_threads_given) log.info("    engine threads .......: %u", uplink.engine_threads);
}

}  // namespace config
