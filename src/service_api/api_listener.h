#pragma once
// The service API's listening socket and accept loop, feeding the HTTP library's worker
// threads (one api_transport each). It caps the connections served at once: at the cap the
// connection idle longest is closed to make room, and only when every one is busy answering is
// the new one answered 503 and closed. So clients that hold connections without completing
// requests cannot keep a well-behaved one out. When the process runs out of descriptors it rests before
// accepting again, instead of spinning on a connection it cannot take.

#include <pistache/http.h>
#include <pistache/net.h>
#include <pistache/reactor.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "service_api/api_guard.h"
#include "service_api/api_transport.h"

namespace service_api {

// How long the accept loop rests after running out of descriptors (as the SCTP listener does).
constexpr int api_accept_rest_ms = 500;

class api_listener {
 public:
  explicit api_listener(Pistache::Address address);
  ~api_listener();
  api_listener(const api_listener&) = delete;
  api_listener& operator=(const api_listener&) = delete;

  void init(std::size_t workers, api_limits limits, uint32_t max_connections);
  void set_handler(std::shared_ptr<Pistache::Http::Handler> handler);
  // Before serve(); none: every source, cleartext. Outlives the listener.
  void set_guard(const api_guard* guard) { guard_ = guard; }

  // Opens, binds and listens (SO_REUSEADDR); throws std::runtime_error with the system's text.
  void bind();
  // Starts the workers and runs the accept loop on the calling thread until shutdown().
  void serve();
  void shutdown();

  // The bound port (useful when the address asked for port 0).
  uint16_t port() const;

 private:
  void accept_one();
  bool source_allowed(const struct sockaddr* from);  // false: refused (counted, logged when due)
  bool rest(int milliseconds);  // false when shutdown() was called meanwhile
  std::size_t open_connections();
  bool evict_longest_idle();  // false when every connection is busy

  Pistache::Address address_;
  std::size_t workers_ = 1;
  api_limits limits_;
  uint32_t max_connections_ = 256;
  std::shared_ptr<Pistache::Http::Handler> handler_;
  const api_guard* guard_ = nullptr;

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::shared_ptr<Pistache::Aio::Reactor> reactor_;
  std::vector<std::shared_ptr<Pistache::Aio::Handler>> transports_;
  std::size_t next_transport_ = 0;
  struct served_connection {
    std::weak_ptr<Pistache::Tcp::Peer> peer;
    std::shared_ptr<connection_activity> activity;
    std::shared_ptr<api_transport> worker;
  };
  std::vector<served_connection> served_;  // connections handed to the workers
  std::size_t evictions_ = 0;  // since the last line about them
  bool exhausted_ = false;  // the last accept ran out of descriptors (logged once per episode)
  bool over_cap_ = false;   // the last connection was over the cap (logged once per episode)
};

}  // namespace service_api
