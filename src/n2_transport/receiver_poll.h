#pragma once
// The receiver loop's set of watched sockets, on epoll: each socket is registered when its
// interest first becomes non-empty and changed only when its interest changes, so a pass
// costs what is ready, not what is watched. Receiver thread only.

#include <sys/epoll.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sctp {

class receiver_poll {
 public:
  receiver_poll();
  ~receiver_poll();
  receiver_poll(const receiver_poll&) = delete;
  receiver_poll& operator=(const receiver_poll&) = delete;

  // The epoll instance could be made (else every call fails with that error).
  bool ok() const { return epoll_fd >= 0; }

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT). None takes it out of the set: epoll would
  // report a hang-up at every pass even of a socket watched for nothing. 0 done, -1 failed
  // (errno set).
  int set_interest(int fd, uint32_t events);
  // Takes `fd` out of the set; before it is closed.
  void forget(int fd);

  // Waits at most `timeout_ms` (-1: no bound) for a watched socket to be ready, and puts the
  // ready ones in `ready` with their events, in increasing descriptor order. -1 on failure
  // (errno set).
  int wait(std::vector<std::pair<int, uint32_t>>& ready, int timeout_ms);

 private:
  int epoll_fd = -1;
  std::unordered_map<int, uint32_t> registered;  // descriptor -> events it is watched for
  std::vector<struct epoll_event> events;        // what one wait fills, grown as needed
};

}  // namespace sctp
