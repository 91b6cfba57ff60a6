// The five loggers: line format, level and logger names, the message cut, colours on a
// terminal, the log file's rotation and appending, and silence without -o and -r.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <regex>
#include <string>
#include <vector>

#include "process_frame/frame_fixture.h"
#include "process_frame/logger.h"

namespace {

using frame_fixture::message_texts;

// Calls log() directly with a cast number, which lets a test pass a type that none of the level
// methods would send.
void log_with_type(named_logger& logger, int type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.log(static_cast<named_logger::log_type>(type), format, args);
  va_end(args);
}

// Splits at line breaks. A final break adds no empty line, an empty line in between is kept, and a
// tail without a break still counts: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What frame_probe's "log" mode writes, one line per level, as "[logger] [level] text".
const std::vector<std::string> probe_lines = {
    "[plugin_app] [trace] level line 0",    "[plugin_sbi] [debug] level line 1",
    "[configurations] [info ] level line 2", "[plugin_server] [start] level line 3",
    "[sctp   ] [warn ] level line 4",       "[plugin_app] [error] level line 5",
};

// Regular expression for the start of a line: the time to the microsecond, then the log name. It
// ends in a space, so the logger field can be appended directly.
const std::string time_field = R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}\] \[plugin\] )";

// Runs frame_probe to its end and returns its standard output. The folder in `how` is the child's
// working directory, so that is where plugin.log appears. The checks are EXPECT because gtest's
// ASSERT macros need a function that returns void.
std::string run_probe(const std::string& folder, const std::vector<std::string>& args,
                      const child_process::how_to_run& how) {
  std::vector<std::string> argv = {"frame_probe"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_process::child probe(frame_fixture::probe_program(), argv, how);
  // Must come before the checks below: it drains both streams and reaps the child, so the ending
  // is known and the output complete.
  EXPECT_TRUE(probe.wait_for_exit());
  EXPECT_EQ(probe.ending(), "exit 0") << folder;
  EXPECT_EQ(probe.err(), "");
  return probe.out();
}

}  // namespace

TEST(LogLine, ShowsTimeLogNameLoggerNameAndLevelName) {
  struct named {
    named_logger& logger;
    std::string name;
  };
  const named loggers[] = {{Logger::plugin_app(), "plugin_app"},
                           {Logger::plugin_sbi(), "plugin_sbi"},
                           {Logger::config(), "configurations"},
                           {Logger::plugin_server(), "plugin_server"},
                           {Logger::sctp(), "sctp   "}};
  // Indexed by level, in the order of the calls below. Names are padded to five characters, as
  // "sctp" above is padded to seven.
  const char* level_names[] = {"trace", "debug", "info ", "start", "warn ", "error"};
  for (const auto& l : loggers) {
    // A new mark for each logger, so that the count of six covers this logger's lines alone.
    std::size_t mark = test_env::log_mark();
    l.logger.trace("t %d", 1);
    l.logger.debug("d %s", "x");
    l.logger.info("i");
    l.logger.startup("s");
    l.logger.warn("w");
    l.logger.error("e %u", 7u);
    std::vector<std::string> lines = lines_of(test_env::log_since(mark));
    const char* texts[] = {"t 1", "d x", "i", "s", "w", "e 7"};
    ASSERT_EQ(lines.size(), 6u) << l.name;
    for (int level = 0; level < 6; ++level) {
      std::regex expected(time_field + "\\[" + l.name + "\\] \\[" + level_names[level] + "\\] " + texts[level]);
      EXPECT_TRUE(std::regex_match(lines[level], expected)) << lines[level];
    }
  }
}

TEST(LogLine, WritesNothingForATypeOutsideTheSix) {
  std::size_t mark = test_env::log_mark();
  // Valid types run from 0 to 5, so 6 and -1 lie just outside at either end. The call with 3 shows
  // that the helper does reach the log, so the silence comes from the type.
  log_with_type(Logger::plugin_app(), 6, "never %d", 6);
  log_with_type(Logger::plugin_app(), -1, "never %d", -1);
  log_with_type(Logger::plugin_app(), 3, "typed %d", 3);
  EXPECT_EQ(message_texts(test_env::log_since(mark)), std::vector<std::string>{"typed 3"});
}

TEST(LogLine, CutsTheMessageAfter2046Characters) {
  struct cut_case {
    std::size_t length;
    std::size_t shown;
  };
  // The lengths straddle the cut: 2046 is still whole, 2047 loses one character.
  for (auto c : {cut_case{2045, 2045}, cut_case{2046, 2046}, cut_case{2047, 2046}, cut_case{5000, 2046}}) {
    std::string text;
    // A cycling alphabet shows which part of the text was kept; one repeated letter would show
    // only its length.
    for (std::size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    std::size_t mark = test_env::log_mark();
    Logger::plugin_app().info("%s", text.c_str());
    EXPECT_EQ(message_texts(test_env::log_since(mark)), std::vector<std::string>{text.substr(0, c.shown)})
        << c.length;
  }
}

TEST(LogLine, KeepsBracesAndPercentSignsOfArgumentsAsTheyAre) {
  std::size_t mark = test_env::log_mark();
  // As an argument the text must come out untouched, "%%" included, so a second formatting pass
  // over the finished message would show. In the format string of the next call "%%" does become
  // one sign.
  Logger::sctp().warn("peer said %s", "{} {0} %s %d %% {:x}");
  Logger::plugin_server().info("100%% of %d", 3);
  EXPECT_EQ(message_texts(test_env::log_since(mark)),
            (std::vector<std::string>{"peer said {} {0} %s %d %% {:x}", "100% of 3"}));
}

TEST(LogSinks, NeitherConsoleNorFileWritesNothingAnywhere) {
  std::string folder = frame_fixture::case_folder("silent");
  EXPECT_EQ(run_probe(folder, {"log", "0", "0"}, {folder, {}, false}), "");
  EXPECT_FALSE(frame_fixture::file_exists(folder + "/plugin.log"));
}

TEST(LogSinks, ConsoleAndFileGetTheSameLines) {
  std::string folder = frame_fixture::case_folder("both");
  // TERM names a colour terminal on purpose: the missing colours are then due to the pipe and not
  // to the terminal type.
  std::string out = run_probe(folder, {"log", "1", "1"}, {folder, {{"TERM", "xterm"}}, false});
  // Compared byte for byte, so the time fields must agree as well.
  EXPECT_EQ(out, test_env::read_file(folder + "/plugin.log"));
  // Standard output is a pipe here, not a terminal: no colour bytes at all.
  EXPECT_EQ(out.find('\033'), std::string::npos);
  std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), probe_lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Puts a backslash before each bracket, which the expression would otherwise read as a
    // character class: "[warn ]" becomes "\[warn \]".
    std::string escaped = std::regex_replace(probe_lines[i], std::regex(R"([\[\]])"), R"(\$&)");
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(time_field + escaped))) << lines[i];
  }
}

// PLUGIN.LOG_LEVEL: the lines at and above the level, on every logger; the startup level lies
// between info and warn.
TEST(LogLevel, KeepsTheLinesAtAndAboveTheLeastLevel) {
  struct level_case {
    std::string name;
    std::size_t first;  // index of probe_lines of the first line kept
  } const cases[] = {{"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 4}, {"error", 5}};
  // "warn" starts at 4 and so also drops the startup line at 3, which leaves 6 - 4 = 2 lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = frame_fixture::case_folder("level");
    std::vector<std::string> lines = lines_of(run_probe(folder, {"level", c.name}, {folder, {}, false}));
    ASSERT_EQ(lines.size(), probe_lines.size() - c.first);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string escaped = std::regex_replace(probe_lines[c.first + i], std::regex(R"([\[\]])"), R"(\$&)");
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(time_field + escaped))) << lines[i];
    }
  }
  std::string folder = frame_fixture::case_folder("level");
  // Level names are matched with their case. The probe prints "unknown" before it logs, hence the
  // look at the first line.
  EXPECT_EQ(lines_of(run_probe(folder, {"level", "Info"}, {folder, {}, false}))[0], "unknown");
}

TEST(LogSinks, ColoursWholeLinesOnAColourTerminalOnly) {
  // One entry for each probe line, in the same order; the info line opens with a plain reset.
  const std::vector<std::string> colour = {"\033[36m", "\033[36m", "\033[00m", "\033[33m\033[1m", "\033[31m\033[1m",
                                           "\033[1m\033[41m"};
  struct terminal_case {
    std::string term;
    bool coloured;
  };
  for (const auto& c : {terminal_case{"xterm", true}, terminal_case{"dumb", false}}) {
    SCOPED_TRACE(c.term);
    std::string folder = frame_fixture::case_folder("colour");
    // Both cases run on a pseudo-terminal, so only TERM differs. It is in raw mode, which keeps
    // "\n" from turning into "\r\n".
    std::string out = run_probe(folder, {"log", "1", "0"}, {folder, {{"TERM", c.term}}, true});
    std::string rest = out;
    for (std::size_t i = 0; i < probe_lines.size(); ++i) {
      std::string opening = c.coloured ? colour[i] : "";
      std::string closing = c.coloured ? "\033[00m" : "";
      ASSERT_EQ(rest.compare(0, opening.size(), opening), 0) << i << ": " << rest;
      // The closing sequence follows the line break, so the break ends the text and the reset is
      // looked for at end + 1.
      std::size_t end = rest.find('\n');
      ASSERT_NE(end, std::string::npos);
      std::string line = rest.substr(opening.size(), end - opening.size());
      std::string escaped = std::regex_replace(probe_lines[i], std::regex(R"([\[\]])"), R"(\$&)");
      EXPECT_TRUE(std::regex_match(line, std::regex(time_field + escaped))) << line;
      ASSERT_EQ(rest.compare(end + 1, closing.size(), closing), 0) << i;
      // Drops the line with its break and reset, so the next round starts at an opening sequence;
      // at the end nothing may be left over.
      rest = rest.substr(end + 1 + closing.size());
    }
    EXPECT_EQ(rest, "");
  }
}

TEST(LogFile, AppendsAcrossRestarts) {
  std::string folder = frame_fixture::case_folder("append");
  frame_fixture::write_file(folder + "/plugin.log", "kept from before\n");
  run_probe(folder, {"log", "0", "1"}, {folder, {}, false});
  run_probe(folder, {"log", "0", "1"}, {folder, {}, false});
  std::vector<std::string> texts = message_texts(test_env::read_file(folder + "/plugin.log"));
  // One old line and two runs of six make 13; the second run therefore starts at index 7. The old
  // line has no bracketed fields, so message_texts keeps it whole.
  ASSERT_EQ(texts.size(), 1 + 2 * probe_lines.size());
  EXPECT_EQ(texts[0], "kept from before");
  EXPECT_EQ(texts[1], "level line 0");
  EXPECT_EQ(texts[1 + probe_lines.size()], "level line 0");
  EXPECT_EQ(texts.back(), "level line 5");
}

TEST(LogFile, RotatesWhenALineWouldPassFiveMebibytes) {
  const std::size_t limit = 5242880;
  struct rotation_case {
    std::size_t room;     // bytes left in ./plugin.log before the first line
    bool rotates;
  };
  // The first probe line is far longer than 10 bytes and shorter than 200.
  for (auto c : {rotation_case{10, true}, rotation_case{200 * probe_lines.size(), false}}) {
    SCOPED_TRACE(c.room);
    std::string folder = frame_fixture::case_folder("rotate");
    // With 10 bytes of room the file starts at 5242870 bytes and the first line cannot fit; with
    // 1200 all six lines do. The break at its end lets the first probe line start on a line of its
    // own.
    std::string current(limit - c.room, 'x');
    current.back() = '\n';
    frame_fixture::write_file(folder + "/plugin.log", current);
    frame_fixture::write_file(folder + "/plugin.1.log", "one\n");
    frame_fixture::write_file(folder + "/plugin.2.log", "two\n");
    frame_fixture::write_file(folder + "/plugin.3.log", "three\n");

    run_probe(folder, {"log", "0", "1"}, {folder, {}, false});

    std::string log = test_env::read_file(folder + "/plugin.log");
    if (c.rotates) {
      EXPECT_EQ(message_texts(log).size(), probe_lines.size());
      EXPECT_EQ(message_texts(log).front(), "level line 0");
      // Each file moves up one number and the old third one is dropped. The distinct contents
      // written above show which file went where.
      EXPECT_EQ(test_env::read_file(folder + "/plugin.1.log"), current);
      EXPECT_EQ(test_env::read_file(folder + "/plugin.2.log"), "one\n");
      EXPECT_EQ(test_env::read_file(folder + "/plugin.3.log"), "two\n");
      EXPECT_FALSE(frame_fixture::file_exists(folder + "/plugin.4.log"));
    } else {
      EXPECT_EQ(log.substr(0, current.size()), current);
      EXPECT_LE(log.size(), limit);
      EXPECT_EQ(test_env::read_file(folder + "/plugin.1.log"), "one\n");
      EXPECT_EQ(test_env::read_file(folder + "/plugin.3.log"), "three\n");
    }
  }
}

TEST(LogFile, RotatesForRealUnderAStreamOfLines) {
  // About 4.5 times the limit: four rotations, so the oldest lines have been dropped, and
  // the four files hold the newest lines without a gap, each within the limit.
  const std::size_t limit = 5242880;
  // A line takes 974 bytes: 59 of leading fields, 914 of message and the break. A file thus holds
  // 5382 lines, and with the oldest file dropped the first number left is 5382.
  const int line_count = 26000;
  std::string folder = frame_fixture::case_folder("stream");
  run_probe(folder, {"stream", std::to_string(line_count), "900"}, {folder, {}, false});

  std::vector<int> numbers;
  // Read from oldest to newest, since the check for gaps below needs the numbers in rising order
  // across the files.
  for (const char* name : {"/plugin.3.log", "/plugin.2.log", "/plugin.1.log", "/plugin.log"}) {
    std::string text = test_env::read_file(folder + name);
    EXPECT_GT(text.size(), 0u) << name;
    EXPECT_LE(text.size(), limit) << name;
    for (const std::string& message : message_texts(text)) {
      // "stream 000123 " is 14 characters, with the number at offset 7. Checking the full length
      // first also catches a line cut at a file's border.
      ASSERT_EQ(message.size(), 900u + 14) << name;
      numbers.push_back(std::stoi(message.substr(7, 6)));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_GT(numbers.front(), 0);
  // The last line must be there too, so the exit path has to write out what the file sink still
  // buffers.
  EXPECT_EQ(numbers.back(), line_count - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
  EXPECT_FALSE(frame_fixture::file_exists(folder + "/plugin.4.log"));
}
