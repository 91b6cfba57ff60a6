// The receiver loop's epoll set apart: what is reported, in which order, and that a socket
// watched for nothing is not reported at all.

#include "n2_transport/receiver_poll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

struct event_fd {
  event_fd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~event_fd() { close(fd); }
  void signal() const {
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  const int fd;
};

std::vector<int> ready_fds(sctp::receiver_poll& poll) {
  std::vector<std::pair<int, uint32_t>> ready;
  EXPECT_GE(poll.wait(ready, 0), 0);
  std::vector<int> fds;
  for (const auto& entry : ready) fds.push_back(entry.first);
  return fds;
}

TEST(ReceiverPoll, ReportsWhatIsReadyInDescriptorOrderAndNothingWatchedForNothing) {
  sctp::receiver_poll poll;
  ASSERT_TRUE(poll.ok());
  event_fd low, high;  // made in this order: low < high
  ASSERT_LT(low.fd, high.fd);
  ASSERT_EQ(poll.set_interest(high.fd, EPOLLIN), 0);
  ASSERT_EQ(poll.set_interest(low.fd, EPOLLIN), 0);
  EXPECT_TRUE(ready_fds(poll).empty());

  high.signal();
  low.signal();
  EXPECT_EQ(ready_fds(poll), (std::vector<int>{low.fd, high.fd}));
  EXPECT_EQ(ready_fds(poll), (std::vector<int>{low.fd, high.fd}));  // level-triggered: until read

  ASSERT_EQ(poll.set_interest(low.fd, 0), 0);  // paused
  EXPECT_EQ(ready_fds(poll), std::vector<int>{high.fd});
  ASSERT_EQ(poll.set_interest(low.fd, EPOLLIN), 0);  // resumed
  EXPECT_EQ(ready_fds(poll), (std::vector<int>{low.fd, high.fd}));

  ASSERT_EQ(poll.set_interest(high.fd, EPOLLOUT), 0);  // an eventfd always has room
  std::vector<std::pair<int, uint32_t>> ready;
  ASSERT_EQ(poll.wait(ready, 0), 2);
  EXPECT_EQ(ready[1].second & (EPOLLIN | EPOLLOUT), static_cast<uint32_t>(EPOLLOUT));

  poll.forget(high.fd);
  poll.forget(high.fd);  // forgetting twice is harmless
  EXPECT_EQ(ready_fds(poll), std::vector<int>{low.fd});
}

}  // namespace
