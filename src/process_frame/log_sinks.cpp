/*
 * Supplies the formatter and the console sink behind the relay's log lines. make_formatter ties
 * the custom flag to level_name_flag, which writes the text from level_name. The sink formats a
 * message with the formatter it was given and, on a colour terminal, wraps the result in the
 * sequence from level_colour.
 */
#include "process_frame/log_sinks.h"

#include <cstdio>

#include <spdlog/details/os.h>

namespace log_format {

namespace {

class level_name_flag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = level_name(msg.level);
    // Copies exactly five characters, so each name in level_name must be at least that long;
    // shorter ones are padded with a space.
    dest.append(name, name + 5);
  }
  // spdlog clones a formatter to give each sink its own, and the custom flag has to be cloned with
  // it.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<level_name_flag>();
  }
};

}  // namespace

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info ";
    // The names are shifted against the library's: its warn level carries the relay's startup
    // lines, err its warnings and critical its errors. level_colour follows the same shift.
    case spdlog::level::warn: return "start";
    case spdlog::level::err: return "warn ";
    case spdlog::level::critical: return "error";
    default: return "off  ";
  }
}

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
  // The flag must be added before set_pattern, which compiles the pattern and looks up custom
  // flags as it does so.
  formatter->add_flag<level_name_flag>(level_flag).set_pattern(pattern);
  return formatter;
}

const char* level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "\033[36m";
    case spdlog::level::warn: return "\033[33m\033[1m";
    case spdlog::level::err: return "\033[31m\033[1m";
    case spdlog::level::critical: return "\033[1m\033[41m";
    default: return "\033[00m";
  }
}

colour_console_sink::colour_console_sink()
    : m_use_colour(spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal()) {}

// base_sink calls this with its mutex held, so the three writes of a coloured line are not mixed
// with another thread's line from this sink.
void colour_console_sink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (m_use_colour) {
    std::fputs(level_colour(msg.level), stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputs("\033[00m", stdout);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
}

void colour_console_sink::flush_() { std::fflush(stdout); }

}  // namespace log_format
