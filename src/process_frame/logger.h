#pragma once
// The process-wide registry of the five named, printf-style loggers.
//
// Logger::init runs once on the main thread before any other thread exists; afterwards the
// registry is only read, so it needs no lock. Each sink serialises its own writes.

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

class named_logger : public spdlog::logger {
 public:
  // The program's six levels; the values are part of the contract of log().
  enum log_type {
    lt_trace = 0,
    lt_debug = 1,
    lt_info = 2,
    lt_startup = 3,
    lt_warn = 4,
    lt_error = 5,
  };

  named_logger(const char* name, std::vector<spdlog::sink_ptr>& sinks, const std::string& pattern);

  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void startup(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Formats into a 2048-byte stack buffer (the text is cut after 2046 characters) and writes
  // it as literal text at the library level of `type`. A type outside 0..5 writes nothing, nor
  // does one below the least level (Logger::set_least_level), which is not even formatted.
  void log(log_type type, const char* format, va_list args);
};

class Logger {
 public:
  static void init(const char* log_name, bool to_console, bool to_rotating_file);
  static Logger& singleton();

  // Must not be called before Logger::init.
  static named_logger& plugin_app() { return *singleton().m_plugin_app; }
  static named_logger& plugin_sbi() { return *singleton().m_plugin_sbi; }
  static named_logger& config() { return *singleton().m_config; }
  static named_logger& plugin_server() { return *singleton().m_plugin_server; }
  static named_logger& sctp() { return *singleton().m_sctp; }

  // The names of PLUGIN.LOG_LEVEL, lowest first: "trace", "debug", "info", "warn", "error".
  static const std::vector<std::string>& level_names();
  // Lines of the five loggers below the named level are dropped before they are formatted;
  // "debug" (the start's level) keeps every line but trace. false for an unknown name.
  static bool set_least_level(const std::string& name);

  // Pushes buffered lines of every sink to their files (used on the way out of the process).
  static void flush_all();

 private:
  static Logger* m_singleton;

  Logger() = default;
  void init_sinks(const char* log_name, bool to_console, bool to_rotating_file);

  std::vector<spdlog::sink_ptr> m_sinks;  // console first, then the log file
  std::shared_ptr<named_logger> m_plugin_app;
  std::shared_ptr<named_logger> m_plugin_sbi;
  std::shared_ptr<named_logger> m_config;
  std::shared_ptr<named_logger> m_plugin_server;
  std::shared_ptr<named_logger> m_sctp;
};
