// The service API's transport on a worker of a test's own, with its idle timer in the test's
// hands, so that a test decides which events meet in one pass of the worker.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <pistache/http.h>
#include <pistache/reactor.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service_api/api_test_support.h"
#include "service_api/api_transport.h"

namespace {

using Pistache::Polling::NotifyOn;

const std::string small_answer = "small";
constexpr std::size_t large_answer_size = 1 << 20;  // far more than the socket buffers hold

// GET /large is answered with a large body, anything else with a small one.
class sized_answers : public Pistache::Http::Handler {
 public:
  HTTP_PROTOTYPE(sized_answers)
  void onRequest(const Pistache::Http::Request& request, Pistache::Http::ResponseWriter response) override {
    response.send(Pistache::Http::Code::Ok,
                  request.resource() == "/large" ? std::string(large_answer_size, 'a') : small_answer);
  }
};

// The transport with its idle timer held: it ticks only in the pass that writes to the
// connection named by tick_when_writing().
class steered_transport : public service_api::api_transport {
 public:
  using api_transport::api_transport;
  void tick_when_writing(int fd) { tick_with_writes_to_ = fd; }

  void registerPoller(Pistache::Polling::Epoll& poller) override {
    api_transport::registerPoller(poller);
    struct itimerspec held {};
    if (timerfd_settime(tick_descriptor(), 0, &held, nullptr) != 0) throw std::runtime_error("timerfd_settime");
  }

  void onReady(const Pistache::Aio::FdSet& fds) override {
    std::vector<Pistache::Polling::Event> events;
    bool tick = false;
    for (const auto& entry : fds) {
      Pistache::Polling::Event event(entry.getTag());
      if (entry.isReadable()) event.flags.setFlag(NotifyOn::Read);
      if (entry.isWritable()) event.flags.setFlag(NotifyOn::Write);
      if (entry.isHangup()) event.flags.setFlag(NotifyOn::Hangup);
      tick = tick || (entry.isWritable() && static_cast<int>(entry.getTag().value()) == tick_with_writes_to_);
      events.push_back(event);
    }
    if (tick) events.emplace_back(Pistache::Polling::Tag(static_cast<uint64_t>(tick_descriptor())));
    api_transport::onReady(Pistache::Aio::FdSet(std::move(events)));
  }

 private:
  int tick_with_writes_to_ = -1;
};

// True when an epoll instance of this process waits for `fd` to become writable.
bool polled_for_writing(int fd) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      int target = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &target, &events) == 2 && target == fd &&
          (events & EPOLLOUT) != 0) {
        return true;
      }
    }
  }
  return false;
}

// A transport on a worker thread of its own (every connection is past its idle time-out at a
// tick), and one client connected to it that has sent `request`. The socket buffers are small,
// so that a large answer waits on the client.
struct driven_connection {
  explicit driven_connection(const std::string& request) {
    service_api::api_limits limits;
    limits.idle_timeout = std::chrono::milliseconds(0);
    transport = std::make_shared<steered_transport>(std::make_shared<sized_answers>(), limits);
    reactor->init(Pistache::Aio::SyncContext());
    reactor->addHandler(transport);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, api_test::server_host, &address.sin_addr);
    socklen_t length = sizeof address;
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      client = api_test::connect_to(api_test::server_host, ntohs(address.sin_port));
      relay_side = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (listener >= 0) close(listener);
    if (client < 0 || relay_side < 0) throw std::runtime_error("cannot connect over loopback");
    const int small = 16384;
    setsockopt(relay_side, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (send(client, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("cannot send the request");
    }
    auto peer = Pistache::Tcp::Peer::Create(relay_side, Pistache::Address(api_test::server_host, Pistache::Port(0)));
    served = peer;
    transport->handleNewPeer(peer);
  }
  ~driven_connection() {
    if (client >= 0) close(client);  // first: a write waiting on the client ends; the relay's end is the transport's
    reactor->shutdown();
    if (worker.joinable()) worker.join();
  }

  // Runs the worker; with `tick_when_writing`, the idle timer ticks in the pass that writes to
  // the client.
  void start(bool tick_when_writing) {
    if (tick_when_writing) transport->tick_when_writing(relay_side);
    worker = std::thread([this]() {
      try {
        reactor->run();
      } catch (const std::exception& e) {
        failure = e.what();
        failed = true;
      }
    });
  }

  // True once the relay has closed the connection (false when the worker failed first).
  bool closed_by_relay() {
    api_test::wait_until([&]() { return served.expired() || failed; });
    if (failed) ADD_FAILURE() << "the worker failed: " << failure;
    return served.expired();
  }

  std::shared_ptr<Pistache::Aio::Reactor> reactor = Pistache::Aio::Reactor::create();
  std::shared_ptr<steered_transport> transport;
  int client = -1;
  int relay_side = -1;
  std::weak_ptr<Pistache::Tcp::Peer> served;
  std::thread worker;
  std::atomic<bool> failed{false};
  std::string failure;  // written before `failed` is set
};

}  // namespace

// A worker held up past the idle time-out (by another connection, say) with an answer queued:
// the tick comes in the pass that writes it. The answer is written, then the connection closed.
TEST(ApiTransport, WritesTheQueuedAnswerOfAConnectionPastItsTimeOutBeforeClosingIt) {
  driven_connection connection("GET /small HTTP/1.1\r\nHost: relay\r\n\r\n");
  connection.start(true);
  EXPECT_TRUE(connection.closed_by_relay());

  std::string received;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = recv(connection.client, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(got));
  EXPECT_EQ(got, 0) << "the connection is not closed";
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK", 0), 0u) << received;
  EXPECT_TRUE(received.size() > small_answer.size() &&
              received.compare(received.size() - small_answer.size(), small_answer.size(), small_answer) == 0)
      << received;
}

// A client that leaves a large answer unread, then resets the connection while it is written:
// the pass after finds the connection gone both ways, and closes it.
TEST(ApiTransport, ClosesAConnectionResetWhileItsAnswerIsWritten) {
  driven_connection connection("GET /large HTTP/1.1\r\nHost: relay\r\n\r\n");
  connection.start(false);
  // The reset comes once the answer has begun to arrive and a write of it would block: the
  // library stops watching for writability before it writes, and watches again then.
  struct pollfd arrived = {connection.client, POLLIN, 0};
  ASSERT_EQ(poll(&arrived, 1, 10000), 1);
  EXPECT_TRUE(api_test::wait_until([&]() { return polled_for_writing(connection.relay_side); }));
  struct linger reset = {1, 0};
  setsockopt(connection.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(connection.client);
  connection.client = -1;
  EXPECT_TRUE(connection.closed_by_relay());
}
