#pragma once
// Runs a program as a child process in a folder of its own, with standard output and standard
// error captured apart, so tests can check what the relay writes and how it ends. Every wait
// is bounded; a child still running when its handle goes away is killed.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace child_process {

// Long enough for a sanitizer build on a busy host; only reached when something hangs.
constexpr std::chrono::seconds wait_bound{30};

struct how_to_run {
  std::string folder;                                          // working directory of the child
  std::vector<std::pair<std::string, std::string>> env;        // set or replaced for the child
  bool stdout_is_terminal = false;                             // standard output on a raw pseudo-terminal
};

// A new empty folder below `parent`.
inline std::string make_folder(const std::string& parent, const std::string& stem) {
  std::string name = parent + "/" + stem + ".XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot make folder " + name);
  return buffer.data();
}

class child {
 public:
  // argv[0] is what the program sees as its name; `program` is the file that is run.
  child(const std::string& program, const std::vector<std::string>& argv, const how_to_run& how) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& kv : how.env) replaced = replaced || entry.rfind(kv.first + "=", 0) == 0;
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& kv : how.env) env_text.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2], err[2];
    if (how.stdout_is_terminal) {
      if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
      struct termios raw;
      tcgetattr(out[1], &raw);
      cfmakeraw(&raw);
      tcsetattr(out[1], TCSANOW, &raw);
      fcntl(out[0], F_SETFD, FD_CLOEXEC);
      fcntl(out[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);

    const char* folder = how.folder.c_str();
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      // Only async-signal-safe calls from here on.
      if (chdir(folder) != 0) _exit(126);
      dup2(null_in, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(program.c_str(), args.data(), envp.data());
      _exit(127);
    }
    m_pid_fd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    if (m_pid_fd < 0) throw std::runtime_error("pidfd_open failed");
    close(out[1]);
    close(err[1]);
    close(null_in);
    m_out_fd = out[0];
    m_err_fd = err[0];
  }

  child(const child&) = delete;
  child& operator=(const child&) = delete;

  ~child() {
    if (!m_exited) {
      kill(m_pid, SIGKILL);
      int status;
      waitpid(m_pid, &status, 0);
    }
    if (m_out_fd >= 0) close(m_out_fd);
    if (m_err_fd >= 0) close(m_err_fd);
    if (m_pid_fd >= 0) close(m_pid_fd);
  }

  // Reads until standard output holds `text`; false when the output ended or the bound passed.
  bool wait_for_output(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (m_out.find(text) == std::string::npos) {
      if (m_out_fd < 0 || !read_some(deadline)) return m_out.find(text) != std::string::npos;
    }
    return true;
  }

  void send_signal(int signal) { kill(m_pid, signal); }
  pid_t pid() const { return m_pid; }

  // Reads both streams to their end and reaps the child; false if it did not end in time.
  bool wait_for_exit() {
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (m_out_fd >= 0 || m_err_fd >= 0) {
      if (!read_some(deadline)) return false;
    }
    while (!m_exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd end = {m_pid_fd, POLLIN, 0};
      if (poll(&end, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_exited = true;
    }
    return true;
  }

  const std::string& out() const { return m_out; }
  const std::string& err() const { return m_err; }
  // "exit N" or "signal N": one text that names both ways of ending in a failure message.
  std::string ending() const {
    if (!m_exited) return "running";
    if (WIFEXITED(m_status)) return "exit " + std::to_string(WEXITSTATUS(m_status));
    if (WIFSIGNALED(m_status)) return "signal " + std::to_string(WTERMSIG(m_status));
    return "other";
  }

 private:
  // One round of poll and read on the open streams; false when the bound has passed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd fds[2];
    int count = 0;
    int* owners[2];
    std::string* sinks[2];
    if (m_out_fd >= 0) {
      fds[count] = {m_out_fd, POLLIN, 0};
      owners[count] = &m_out_fd;
      sinks[count++] = &m_out;
    }
    if (m_err_fd >= 0) {
      fds[count] = {m_err_fd, POLLIN, 0};
      owners[count] = &m_err_fd;
      sinks[count++] = &m_err;
    }
    int ready = poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of stream (a pseudo-terminal reports EIO once the child has gone).
        close(*owners[i]);
        *owners[i] = -1;
      }
    }
    return true;
  }

  pid_t m_pid = -1;
  int m_out_fd = -1;
  int m_err_fd = -1;
  int m_pid_fd = -1;  // readable once the child has ended
  std::string m_out;
  std::string m_err;
  bool m_exited = false;
  int m_status = 0;
};

}  // namespace child_process
