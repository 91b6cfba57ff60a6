// time_until_lines: times a sender by what arrives at the far end. Starts COMMAND and measures
// how long FILE takes to grow by COUNT lines (the AMF simulator's request record), so both
// uplink runs of the benchmark, relay and baseline, are timed by the same clock, the same way.
//
//   time_until_lines FILE COUNT TIMEOUT_SECONDS COMMAND [ARG...]
//
// Prints "seconds=<from start> steady_seconds=<from the first new line>" once the lines are
// there, then waits for COMMAND. The second figure leaves out the sender's start-up (process,
// connections), so it times COUNT - 1 requests in the steady flow. Exits 0 when
// the lines arrived and COMMAND ended with 0; otherwise 1 with the reason on standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(1);

// Counts the newlines FILE gained since the last call; the file may not exist yet.
class line_counter {
 public:
  explicit line_counter(const char* path) : path(path) {}
  ~line_counter() {
    if (fd >= 0) close(fd);
  }
  long lines() {
    if (fd < 0) fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return count;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < n; ++i) count += buffer[i] == '\n';
    }
    return count;
  }

 private:
  const char* path;
  int fd = -1;
  long count = 0;
};

bool parse_positive(const char* text, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && value > 0;
}

// Waits for `child` until `deadline`; its exit status, or -1 (killed) when it did not end.
int wait_child(pid_t child, clock_type::time_point deadline) {
  int status = 0;
  while (true) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;
    if (clock_type::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  long wanted = 0;
  long timeout_seconds = 0;
  if (argc < 5 || !parse_positive(argv[2], wanted) || !parse_positive(argv[3], timeout_seconds)) {
    std::fprintf(stderr, "usage: time_until_lines FILE COUNT TIMEOUT_SECONDS COMMAND [ARG...]\n");
    return 1;
  }
  line_counter counter(argv[1]);
  const long target = counter.lines() + wanted;

  const auto started = clock_type::now();
  const auto deadline = started + std::chrono::seconds(timeout_seconds);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "time_until_lines: fork: %s:%d\n", std::strerror(errno), errno);
    return 1;
  }
  if (child == 0) {
    execvp(argv[4], argv + 4);
    std::fprintf(stderr, "time_until_lines: cannot run %s: %s:%d\n", argv[4], std::strerror(errno), errno);
    _exit(127);
  }

  long seen = 0;
  int child_status = 0;
  bool flowing = false;
  clock_type::time_point first_line{};
  while ((seen = counter.lines()) < target && clock_type::now() < deadline) {
    if (!flowing && seen > target - wanted) {
      flowing = true;
      first_line = clock_type::now();
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
      // The sender is done; what it sent may still be on its way.
      child = -1;
      child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(poll_interval);
  }
  const auto ended = clock_type::now();
  if (!flowing) first_line = ended;
  const double elapsed = std::chrono::duration<double>(ended - started).count();
  const double steady = std::chrono::duration<double>(ended - first_line).count();
  if (seen < target) {
    std::fprintf(stderr, "time_until_lines: %ld of %ld lines arrived within %ld s\n", seen - (target - wanted), wanted,
                 timeout_seconds);
    if (child > 0) wait_child(child, clock_type::now());
    return 1;
  }
  std::printf("seconds=%.6f steady_seconds=%.6f\n", elapsed, steady);
  std::fflush(stdout);
  if (child > 0) child_status = wait_child(child, deadline);
  if (child_status != 0) {
    std::fprintf(stderr, "time_until_lines: %s ended with %d\n", argv[4], child_status);
    return 1;
  }
  return 0;
}
