/*
 * Mirrors the kernel's epoll set in a map, so that asking again for an unchanged interest costs no
 * system call. The map decides whether a change adds, modifies or removes a descriptor, and its
 * size tells a wait how many events to ask for. Both rest on one epoll descriptor, owned from
 * construction to destruction.
 */
#include "n2_transport/receiver_poll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sctp {

namespace {
// Events taken from the kernel in one wait; more ready sockets wait for the next pass (the
// set is level-triggered, so none is missed).
constexpr std::size_t max_events_per_wait = 4096;
}  // namespace

receiver_poll::receiver_poll() : epoll_fd(epoll_create1(EPOLL_CLOEXEC)) {}

receiver_poll::~receiver_poll() {
  if (epoll_fd >= 0) close(epoll_fd);
}

int receiver_poll::set_interest(int fd, uint32_t events) {
  if (epoll_fd < 0) return -1;
  auto found = registered.find(fd);
  if (events == 0) {
    if (found != registered.end()) forget(fd);
    return 0;
  }
  if (found != registered.end() && found->second == events) return 0;
  struct epoll_event event {};
  event.events = events;
  event.data.fd = fd;
  const int op = found == registered.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(epoll_fd, op, fd, &event) != 0) return -1;
  // Recorded only once the kernel has agreed: after a failure the map still differs from what was
  // asked, so the same call tries again.
  registered[fd] = events;
  return 0;
}

void receiver_poll::forget(int fd) {
  auto found = registered.find(fd);
  if (found == registered.end()) return;
  registered.erase(found);
  if (epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

int receiver_poll::wait(std::vector<std::pair<int, uint32_t>>& ready, int timeout_ms) {
  ready.clear();
  if (epoll_fd < 0) {
    errno = EBADF;
    return -1;
  }
  // epoll_wait rejects a room of zero, hence the floor: 0 sockets give 1, 300 give 300, 10000 give
  // 4096.
  const std::size_t room = std::clamp<std::size_t>(registered.size(), 1, max_events_per_wait);
  if (events.size() < room) events.resize(room);
  const int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(room), timeout_ms);
  if (n < 0) return -1;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;  // copied out: the kernel's struct is packed
    const uint32_t what = events[i].events;
    ready.emplace_back(fd, what);
  }
  std::sort(ready.begin(), ready.end());
  return n;
}

}  // namespace sctp
