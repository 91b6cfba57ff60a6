#include "process_frame/exit_control.h"

#include <unistd.h>

namespace exit_control {
int prepare() { return 0; }
void request_exit_from_signal(int) noexcept {}
void wait_for_signal_then_exit() { for (;;) pause(); }
void flush_and_exit(int status) { _exit(status); }
}  // namespace exit_control
