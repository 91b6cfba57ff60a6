// A small program that sets up the relay's logging or exit path in a process of its own,
// because the loggers are a process-wide singleton that the test binary has already set up.
//
//   frame_probe log CONSOLE FILE     Logger::init("plugin", CONSOLE, FILE) with 0/1 flags, then
//                                    one line at each level and a normal exit
//   frame_probe level NAME           console log only, Logger::set_least_level(NAME), then one
//                                    line at each level ("unknown" on stdout for a bad name)
//   frame_probe stream COUNT LENGTH  file log only; COUNT lines "stream 000123 yyy..." with
//                                    LENGTH letters each
//   frame_probe signal-exit COUNT    file log only; COUNT lines, a handler for the four signals
//                                    that wakes the exit path, "ready" on stdout, then waits

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process_frame/exit_control.h"
#include "process_frame/logger.h"

namespace {

void log_every_level() {
  Logger::plugin_app().trace("level line %d", 0);
  Logger::plugin_sbi().debug("level line %d", 1);
  Logger::config().info("level line %d", 2);
  Logger::plugin_server().startup("level line %d", 3);
  Logger::sctp().warn("level line %d", 4);
  Logger::plugin_app().error("level line %d", 5);
}

void wake_exit_path(int signal) { exit_control::request_exit_from_signal(signal); }

int signal_exit(int count) {
  Logger::init("plugin", false, true);
  if (exit_control::prepare() != 0) return 2;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = wake_exit_path;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  for (int s : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  for (int i = 1; i <= count; ++i) Logger::plugin_app().info("buffered line %d", i);
  std::printf("ready\n");
  std::fflush(stdout);
  exit_control::wait_for_signal_then_exit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "log") == 0) {
    Logger::init("plugin", std::strcmp(argv[2], "1") == 0, std::strcmp(argv[3], "1") == 0);
    log_every_level();
    exit_control::flush_and_exit(0);
  }
  if (argc == 3 && std::strcmp(argv[1], "level") == 0) {
    Logger::init("plugin", true, false);
    if (!Logger::set_least_level(argv[2])) std::printf("unknown\n");
    log_every_level();
    exit_control::flush_and_exit(0);
  }
  if (argc == 4 && std::strcmp(argv[1], "stream") == 0) {
    Logger::init("plugin", false, true);
    std::string letters(static_cast<std::size_t>(std::atoi(argv[3])), 'y');
    for (int i = 0; i < std::atoi(argv[2]); ++i) Logger::plugin_app().info("stream %06d %s", i, letters.c_str());
    exit_control::flush_and_exit(0);
  }
  if (argc == 3 && std::strcmp(argv[1], "signal-exit") == 0) return signal_exit(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: frame_probe log CONSOLE FILE | stream COUNT LENGTH | signal-exit COUNT\n");
  return 2;
}
