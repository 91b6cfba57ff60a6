/*
 * Routes the listed signals to one handler and blocks all of them while it runs, so that one
 * cannot interrupt the handling of another.
 */
#include "process_frame/signal_handlers.h"

#include <csignal>

#include "process_frame/exit_control.h"

void setUpUnixSignals(std::vector<int> signals) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : signals) sigaddset(&blocked, signal);

  struct sigaction action {};
  action.sa_handler = sigHandler;
  action.sa_mask = blocked;
  action.sa_flags = 0;
  for (int signal : signals) sigaction(signal, &action, nullptr);
}

void sigHandler(int signal) { exit_control::request_exit_from_signal(signal); }
