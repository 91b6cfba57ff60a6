#include "relay/curl_socket_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "process_frame/logger.h"

namespace amf_application {

namespace {

constexpr std::size_t events_per_wait = 64;

void log_system_error(const char* what) {
  const int err = errno;
  Logger::plugin_sbi().error("Uplink event loop, %s: %s:%d", what, std::strerror(err), err);
}

// Empties a timerfd or the eventfd. Nothing to read is not an error: another wait took it.
void drain(int fd) {
  uint64_t count = 0;
  if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) log_system_error("read");
}

itimerspec after_ms(long ms, bool repeat) {
  itimerspec timer{};
  timer.it_value.tv_sec = ms / 1000;
  timer.it_value.tv_nsec = (ms % 1000) * 1000000L;
  if (repeat) timer.it_interval = timer.it_value;
  return timer;
}

}  // namespace

curl_socket_loop::curl_socket_loop(CURLM* multi, bool whole_requests)
    : multi(multi), whole_requests(whole_requests), ready(events_per_wait) {}

void curl_socket_loop::detach() {
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
}

curl_socket_loop::~curl_socket_loop() {
  for (int fd : {sweep_fd, timer_fd, bell_fd, epoll_fd}) {
    if (fd >= 0) close(fd);
  }
}

int curl_socket_loop::open(int sweep_ms) {
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  bell_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  sweep_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_fd < 0 || bell_fd < 0 || timer_fd < 0 || sweep_fd < 0) {
    log_system_error("cannot make its descriptors");
    return -1;
  }
  for (int fd : {bell_fd, timer_fd, sweep_fd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      log_system_error("epoll_ctl");
      return -1;
    }
  }
  const itimerspec sweep = after_ms(sweep_ms, true);
  if (timerfd_settime(sweep_fd, 0, &sweep, nullptr) != 0) {
    log_system_error("timerfd_settime");
    return -1;
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  return 0;
}

// The owner looks at what it was rung for at every pass, so a ring needs the bell only while
// the owner may be in a blocking wait, and only the first such ring writes it.
void curl_socket_loop::ring() {
  if (bell_fd < 0) return;
  rung_since_wait.store(true);
  if (!asleep.exchange(false)) return;
  const uint64_t one = 1;
  if (write(bell_fd, &one, sizeof one) < 0) log_system_error("write");
}

void curl_socket_loop::track(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

// A new connection socket: whatever the set held under its number belonged to a closed one.
int curl_socket_loop::on_socket_open(void* loop, curl_socket_t socket, curlsocktype purpose) {
  auto* self = static_cast<curl_socket_loop*>(loop);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    self->sockets.erase(socket);
    self->connections.insert(socket);
  }
  return CURL_SOCKOPT_OK;
}

// Closing takes the socket out of the epoll set as well.
int curl_socket_loop::on_socket_close(void* loop, curl_socket_t socket) {
  auto* self = static_cast<curl_socket_loop*>(loop);
  self->sockets.erase(socket);
  self->connections.erase(socket);
  return close(socket);
}

int curl_socket_loop::on_socket(CURL*, curl_socket_t socket, int what, void* loop, void*) {
  static_cast<curl_socket_loop*>(loop)->watch(socket, what);
  return 0;
}

void curl_socket_loop::watch(curl_socket_t socket, int what) {
  auto known = sockets.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (known == sockets.end()) return;
    // Parked for reading only: a socket left writable would wake every wait.
    if (known->second.events == EPOLLIN) {
      known->second.watched = false;
      if (whole_requests && !known->second.corked && connections.count(socket) != 0) {
        // Not a TCP socket, or none any more: its requests just go as libcurl sends them.
        const int on = 1;
        known->second.corked = setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
      }
      return;
    }
    if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket, nullptr) != 0 && errno != ENOENT && errno != EBADF) {
      log_system_error("epoll_ctl");
    }
    sockets.erase(known);
    return;
  }
  epoll_event event{};
  event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  event.data.fd = socket;
  // What the set holds may be stale either way: a parked socket that libcurl closed has left
  // it (and its number may be a new socket's now), and one the set never had may be in it
  // under a number taken again. Each call falls back to the other.
  int done = -1;
  if (known != sockets.end()) {
    if (known->second.corked) uncork(socket);
    if (known->second.events == event.events && (known->second.watched || connections.count(socket) != 0)) {
      known->second.watched = true;
      return;
    }
    done = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event);
    if (done != 0 && errno == ENOENT) done = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &event);
  } else {
    done = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &event);
    if (done != 0 && errno == EEXIST) done = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event);
  }
  if (done != 0) {
    // The transfer then ends by its time-out, which the timer still brings.
    log_system_error("epoll_ctl");
    if (known != sockets.end()) sockets.erase(known);
    return;
  }
  sockets[socket] = in_set{event.events, true, false};
}

// The request held while the socket was parked goes out now.
void curl_socket_loop::uncork(curl_socket_t socket) {
  auto known = sockets.find(socket);
  if (known == sockets.end() || !known->second.corked) return;
  known->second.corked = false;
  const int off = 0;
  if (setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off) != 0) log_system_error("setsockopt");
}

int curl_socket_loop::on_timer(CURLM*, long timeout_ms, void* loop) {
  static_cast<curl_socket_loop*>(loop)->arm_timer(timeout_ms);
  return 0;
}

// libcurl's own time-out: -1 none, 0 at once (run before the next wait), else armed on the
// kernel's timer before the next wait. libcurl asks again at nearly every transfer, so only the
// last ask before a wait is armed: counted from the wait rather than from the ask, it comes a
// little late, never early. (libcurl tells a deadline once; a timer that fired before it would
// leave it unheard of.) A 0 is never armed: the all-zero value disarms a timerfd. It leaves
// the armed time-out in place, which at worst runs libcurl's time-outs once more.
void curl_socket_loop::arm_timer(long timeout_ms) {
  due_now = timeout_ms == 0;
  if (timeout_ms == 0) return;
  asked_ms = timeout_ms;
  asked = true;
}

void curl_socket_loop::arm_asked() {
  if (!asked) return;
  asked = false;
  const itimerspec timer = asked_ms < 0 ? itimerspec{} : after_ms(asked_ms, false);
  if (timerfd_settime(timer_fd, 0, &timer, nullptr) != 0) log_system_error("timerfd_settime");
}

bool curl_socket_loop::run_due() {
  if (!due_now) return false;
  due_now = false;
  socket_action(CURL_SOCKET_TIMEOUT, 0);
  return true;
}

int curl_socket_loop::wait_for_events(bool at_once) {
  arm_asked();
  bool blocking = !due_now && !at_once;
  if (blocking) {
    // Said before the last look at the rings: one that came after that look sees it, and
    // writes the bell.
    asleep.store(true);
    if (rung_since_wait.exchange(false)) blocking = false;
  }
  const int count = epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()), blocking ? -1 : 0);
  asleep.store(false);
  if (count < 0) {
    if (errno != EINTR) log_system_error("epoll_wait");
    return 0;
  }
  return count;
}

curl_socket_loop::wake_reasons curl_socket_loop::act_on(int count) {
  wake_reasons reasons;
  bool timed_out = false;
  for (int i = 0; i < count; ++i) {
    const int fd = ready[i].data.fd;
    const uint32_t events = ready[i].events;
    if (fd == bell_fd) {
      drain(bell_fd);
    } else if (fd == timer_fd) {
      drain(timer_fd);
      timed_out = true;
    } else if (fd == sweep_fd) {
      drain(sweep_fd);
      reasons.sweep = true;
    } else if (!watched(fd)) {
      // A parked socket woke: its peer closed it or sent what nobody asked for. libcurl finds
      // out when it takes the connection again; the set lets it go now.
      uncork(fd);
      if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT && errno != EBADF) {
        log_system_error("epoll_ctl");
      }
      sockets.erase(fd);
    } else {
      int flags = 0;
      if (events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      socket_action(fd, flags);
    }
  }
  if (timed_out || due_now) {
    due_now = false;
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  }
  return reasons;
}

bool curl_socket_loop::watched(curl_socket_t socket) const {
  auto known = sockets.find(socket);
  return known != sockets.end() && known->second.watched;
}

void curl_socket_loop::socket_action(curl_socket_t socket, int flags) {
  int running = 0;
  const CURLMcode code = curl_multi_socket_action(multi, socket, flags, &running);
  if (code != CURLM_OK && code != CURLM_BAD_SOCKET) {
    Logger::plugin_sbi().error("Uplink event loop, curl_multi_socket_action: %s", curl_multi_strerror(code));
  }
}

}  // namespace amf_application
