#include "process_frame/exit_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "process_frame/logger.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace exit_control {

namespace {
// [0] read by the main thread, [1] written by the signal handler; -1 until prepare().
int wake_pipe[2] = {-1, -1};

// What main registered, made on first use so that it exists whenever a caller comes.
struct flush_list {
  annotated_mutex flushes_mutex;
  std::vector<std::function<void()>> flushes GUARDED_BY(flushes_mutex);
};
flush_list& registered() {
  static flush_list list;
  return list;
}
}  // namespace

void at_exit_flush(std::function<void()> flush) {
  flush_list& list = registered();
  mutex_lock lock(list.flushes_mutex);
  list.flushes.push_back(std::move(flush));
}

int prepare() {
  if (wake_pipe[0] != -1) return 0;
  if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    Logger::plugin_app().error("Cannot create the exit pipe: %s:%d", std::strerror(error), error);
    wake_pipe[0] = wake_pipe[1] = -1;
    return -1;
  }
  // A handler must never block, even if signals keep coming faster than the main thread reads.
  int flags = fcntl(wake_pipe[1], F_GETFL);
  if (flags == -1 || fcntl(wake_pipe[1], F_SETFL, flags | O_NONBLOCK) == -1) {
    int error = errno;
    Logger::plugin_app().error("Cannot set up the exit pipe: %s:%d", std::strerror(error), error);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
    return -1;
  }
  return 0;
}

void request_exit_from_signal(int signal) noexcept {
  int saved_errno = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  // Nothing to do about a failed write here: a full pipe already holds a wake-up.
  ssize_t ignored = write(wake_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

void wait_for_signal_then_exit() {
  unsigned char byte = 0;
  for (;;) {
    ssize_t got = read(wake_pipe[0], &byte, 1);
    if (got == 1) flush_and_exit(0);
    if (got < 0 && errno == EINTR) continue;
    int error = got < 0 ? errno : 0;
    Logger::plugin_app().error("Cannot wait for a signal on the exit pipe: %s:%d",
                               got < 0 ? std::strerror(error) : "closed", error);
    flush_and_exit(1);
  }
}

void flush_and_exit(int status) {
  Logger::flush_all();
  std::vector<std::function<void()>> flushes;
  {
    flush_list& list = registered();
    mutex_lock lock(list.flushes_mutex);
    flushes = list.flushes;
  }
  for (const auto& flush : flushes) flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace exit_control
