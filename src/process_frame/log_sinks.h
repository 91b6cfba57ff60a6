#pragma once
// The pieces of the log line format that the logging library does not offer as the relay
// needs them: the five-character level names and a console sink that colours the whole line.

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace log_format {

// The level name shown in every line, five characters each ("info ", "start", "warn ", ...),
// indexed by the library's level.
const char* level_name(spdlog::level::level_enum level);

// Pattern flag that writes level_name(); used in place of the library's own level field.
constexpr char level_flag = '*';

// A formatter for the relay's line pattern, which uses level_flag for the level field.
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern);

// Colour sequences that open a line of each level; every coloured line ends with ESC [00m.
const char* level_colour(spdlog::level::level_enum level);

// Console sink on standard output. When standard output is a colour terminal each line is
// written as the level's colour sequence, the line with its newline, then ESC [00m;
// otherwise lines are written plain. Flushed after every line. Guarded by its own mutex.
class colour_console_sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  colour_console_sink();
  explicit colour_console_sink(bool use_colour) : m_use_colour(use_colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool m_use_colour;
};

}  // namespace log_format
