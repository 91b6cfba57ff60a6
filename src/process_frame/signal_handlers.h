#pragma once
// The process's handling of the four signals that end it; main installs it just before the
// service API starts.

#include <vector>

// Installs sigHandler for every listed signal (SIGQUIT, SIGINT, SIGTERM, SIGHUP).
void setUpUnixSignals(std::vector<int> signals);
// Wakes the main thread, which flushes and ends the process with status 0.
void sigHandler(int signal);
