// The service API against clients that hold connections without completing requests: a
// thousand of them, each sending one byte of a request head a second and connecting again
// whenever it is closed, must leave a well-behaved client served.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service_api/api_test_support.h"

namespace {

constexpr int slow_clients = 1000;
constexpr int good_requests = 200;
const std::string slow_head = "GET /nplugin-dr/v1/modify/AMFIP/A/1 HTTP/1.1\r\nHost: relay\r\nX-Slow: ";

int connect_nonblocking(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, api_test::server_host, &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// The slow clients, on one thread: each second every one sends its next byte; one that the
// server closed (or refused) connects again.
class slow_crowd {
 public:
  explicit slow_crowd(uint16_t port) : port_(port), fds_(slow_clients, -1), sent_(slow_clients, 0) {
    thread_ = std::thread([this] { run(); });
  }
  ~slow_crowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  long reconnects() const { return reconnects_.load(); }

 private:
  void run() {
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      const bool byte_due = std::chrono::steady_clock::now() >= next_byte;
      if (byte_due) next_byte += std::chrono::seconds(1);
      for (int i = 0; i < slow_clients; ++i) {
        if (fds_[i] < 0 || closed(fds_[i])) {
          if (fds_[i] >= 0) {
            close(fds_[i]);
            ++reconnects_;
          }
          fds_[i] = connect_nonblocking(port_);
          sent_[i] = 0;
          continue;
        }
        if (!byte_due) continue;
        const char byte = slow_head[sent_[i] % slow_head.size()];
        if (send(fds_[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent_[i];
      }
      // A pass at most every 50 ms: the crowd must not spin the machine the relay runs on.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The server closed it, answered it (a 503), or the connection failed.
  static bool closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buffer[512];
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (p.revents & (POLLERR | POLLHUP)) != 0 ||
           got > 0;
  }

  uint16_t port_;
  std::vector<int> fds_;
  std::vector<std::size_t> sent_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0};
  std::thread thread_;
};

}  // namespace

TEST(SlowClients, ThousandSlowClientsLeaveAWellBehavedClientServed) {
  api_test::running_server server;  // the default limits: 256 connections, 10 s for a head
  slow_crowd crowd(server.port());
  // The crowd has taken every place before the well-behaved client starts.
  ASSERT_TRUE(api_test::wait_until([&] { return crowd.reconnects() >= slow_clients; }, std::chrono::seconds(60)));

  int ok = 0, unavailable = 0, other = 0;
  for (int i = 0; i < good_requests; ++i) {
    // A new connection each time, as a client that obeys "Connection: close" makes.
    int status = 0;
    try {
      status = api_test::request(server.port(), "GET", "/nplugin-dr/v1/modify/AMFIP/A/1").status;
    } catch (const std::exception&) {
    }
    (status == 200 ? ok : status == 503 ? unavailable : other) += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing, not synchronisation
  }
  std::printf("slow clients: %d of %d answered 200, %d answered 503, %d other; %ld reconnects of the crowd\n", ok,
              good_requests, unavailable, other, crowd.reconnects());
  EXPECT_GE(ok, good_requests * 95 / 100);
}
