/*
 * Turns printf-style calls into spdlog lines on a set of named loggers that share the same sinks.
 * Logger::init builds the sinks first and then the loggers; set_least_level can afterwards raise
 * the threshold of them all. A call such as info() passes through named_logger::log, which maps
 * the relay's level to the library's, drops it if it is below the threshold, and formats it into a
 * stack buffer. flush_all pushes out what the sinks still buffer.
 */
#include "process_frame/logger.h"

#include <cstdio>

#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "process_frame/log_sinks.h"

namespace {
constexpr std::size_t log_file_max_size = 5242880;  // 5 MiB
constexpr std::size_t log_file_max_files = 3;       // ./plugin.1.log to ./plugin.3.log
constexpr std::size_t message_buffer_size = 2048;   // the text is cut after 2046 characters
}  // namespace

Logger* Logger::m_singleton = nullptr;

named_logger::named_logger(const char* name, std::vector<spdlog::sink_ptr>& sinks, const std::string& pattern)
    : spdlog::logger(name, sinks.begin(), sinks.end()) {
  // This sets the formatter on the shared sinks, so each new logger replaces the one before. That
  // is harmless only while all loggers use the same pattern; the %n flag still shows each logger's
  // own name.
  set_formatter(log_format::make_formatter(pattern));
  set_level(spdlog::level::trace);
}

void named_logger::log(log_type type, const char* format, va_list args) {
  // Indexed by log_type, so the order here must match that enum. Startup lines travel as the
  // library's warn level, which places them between info and the relay's warnings.
  static const spdlog::level::level_enum library_level[] = {
      spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
      spdlog::level::warn,  spdlog::level::err,   spdlog::level::critical,
  };
  if (type < lt_trace || type > lt_error) return;
  // Before the formatting and the clock read: a dropped line costs one comparison.
  if (!should_log(library_level[type])) return;
  char buffer[message_buffer_size];
  // The size passed is 2047, which leaves room for 2046 characters and the terminating zero. A
  // longer text is cut and gives a positive result; only a formatting failure is negative, and it
  // logs an empty text.
  int written = std::vsnprintf(buffer, message_buffer_size - 1, format, args);
  if (written < 0) buffer[0] = '\0';
  // Handed on as literal text: braces and percent signs from the arguments stay as they are.
  spdlog::logger::log(library_level[type], spdlog::string_view_t(buffer));
}

#define PLUGIN_LOG_ENTRY(entry, type)            \
  void named_logger::entry(const char* format, ...) { \
    va_list args;                                \
    va_start(args, format);                      \
    log(type, format, args);                     \
    va_end(args);                                \
  }
PLUGIN_LOG_ENTRY(trace, lt_trace)
PLUGIN_LOG_ENTRY(debug, lt_debug)
PLUGIN_LOG_ENTRY(info, lt_info)
PLUGIN_LOG_ENTRY(startup, lt_startup)
PLUGIN_LOG_ENTRY(warn, lt_warn)
PLUGIN_LOG_ENTRY(error, lt_error)
#undef PLUGIN_LOG_ENTRY

Logger& Logger::singleton() {
  // Created on first use and never destroyed: threads may log until the process ends.
  if (m_singleton == nullptr) m_singleton = new Logger();
  return *m_singleton;
}

// Call this before other threads log: the singleton and its loggers are set up without a lock.
void Logger::init(const char* log_name, bool to_console, bool to_rotating_file) {
  singleton().init_sinks(log_name, to_console, to_rotating_file);
}

void Logger::init_sinks(const char* log_name, bool to_console, bool to_rotating_file) {
  if (to_console) {
    auto console = std::make_shared<log_format::colour_console_sink>();
    console->set_level(spdlog::level::trace);
    m_sinks.push_back(console);
  }
  if (to_rotating_file) {
    std::string file_name = fmt::format("./{}.log", log_name);
    m_sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file_name, log_file_max_size, log_file_max_files));
  }
  // For the log name "plugin" a line reads "[time] [plugin] [plugin_app] [info ] text". The name
  // becomes part of the pattern, so a percent sign in it would be taken as a flag.
  std::string pattern = std::string("[%Y-%m-%dT%H:%M:%S.%f] [") + log_name + "] [%n] [%" +
                        log_format::level_flag + "] %v";
  // Each logger copies the sink list when it is constructed, so a sink added after this point
  // would not reach it.
  m_plugin_app = std::make_shared<named_logger>("plugin_app", m_sinks, pattern);
  m_plugin_sbi = std::make_shared<named_logger>("plugin_sbi", m_sinks, pattern);
  m_config = std::make_shared<named_logger>("configurations", m_sinks, pattern);
  m_plugin_server = std::make_shared<named_logger>("plugin_server", m_sinks, pattern);
  m_sctp = std::make_shared<named_logger>("sctp   ", m_sinks, pattern);
}

const std::vector<std::string>& Logger::level_names() {
  static const std::vector<std::string> names = {"trace", "debug", "info", "warn", "error"};
  return names;
}

// Names and thresholds are matched by position, so level_names() and the table below must change
// together. "warn" is at index 3 and gives the library's err, which keeps warnings and errors. An
// unknown name returns false and changes nothing.
bool Logger::set_least_level(const std::string& name) {
  // The program's startup level lies between info and warn: "warn" drops it with info.
  static const spdlog::level::level_enum least[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                                                    spdlog::level::err, spdlog::level::critical};
  const std::vector<std::string>& names = level_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    Logger& self = singleton();
    for (auto* log : {&self.m_plugin_app, &self.m_plugin_sbi, &self.m_config, &self.m_plugin_server, &self.m_sctp}) {
      // Loggers exist only after init, and their constructor sets the level to trace, so a level
      // chosen earlier would have no effect.
      if (*log) (*log)->set_level(least[i]);
    }
    return true;
  }
  return false;
}

void Logger::flush_all() {
  // Nothing can be buffered before the first use, so no Logger is created just to be flushed.
  if (m_singleton == nullptr) return;
  for (auto& sink : m_singleton->m_sinks) sink->flush();
}
