#pragma once
// The safe way out of the process. A signal handler only wakes the main thread (through a
// pipe, which is async-signal-safe); the main thread then flushes the log file, the time
// stamp file and standard output and ends the process with status 0, without destroying
// objects that the other threads are still using. What else must reach its file before the
// end (the time stamp file) is registered here by whoever owns it.

#include <functional>

namespace exit_control {

// Adds `flush` to what flush_and_exit runs, after the log file and before the standard
// streams, in the order registered. Register on the main thread before other threads start.
void at_exit_flush(std::function<void()> flush);

// Creates the wake-up pipe. Called on the main thread before any handler is installed.
int prepare();

// Async-signal-safe: wakes the thread waiting in wait_for_signal_then_exit().
void request_exit_from_signal(int signal) noexcept;

// Main thread: blocks until a handled signal arrives, then flushes and ends the process (0).
[[noreturn]] void wait_for_signal_then_exit();

// Flushes what the process has buffered (log file, what was registered, standard streams) and
// ends it at once with `status`, without running destructors other threads could race.
[[noreturn]] void flush_and_exit(int status);

}  // namespace exit_control
