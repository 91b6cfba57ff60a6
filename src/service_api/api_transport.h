#pragma once
// The service API's connection handling on each HTTP worker thread, around the HTTP library's
// own transport. It reads each connection itself and hands the library one whole request at a
// time (found by http_framing), waiting until the answers handed on so far are written before
// it reads on. So:
//   - requests sent back to back are answered in order, and a client that sends many without
//     reading the answers is held back by its own socket, not by the relay's memory;
//   - framing that cannot be trusted is refused with a clear answer, then the connection closes;
//   - "Connection: close", HTTP/1.0 and a client that half-closed get their answers, then the
//     connection closes;
//   - a connection that completes no request within the idle time-out is closed, and one that
//     began a request head and has not completed it within the head time-out too;
//   - the listener may ask it to close the connection idle longest, to make room for a new one.

#include <pistache/peer.h>
#include <pistache/tcp.h>
#include <pistache/transport.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace service_api {

struct api_limits {
  std::chrono::milliseconds idle_timeout{60000};
  // A request head begun must be complete within this, so that a client sending a byte now
  // and then cannot hold a place for the whole idle time-out.
  std::chrono::milliseconds header_timeout{10000};
  std::size_t max_request_size = 32768;
};

// What the listener knows of a connection it handed to a worker: since when it has been idle
// (written by the worker; busy while a request is being answered), and whether it was asked
// to go. Shared by the listener and the worker, hence atomics.
struct connection_activity {
  static constexpr int64_t busy = INT64_MAX;
  std::atomic<int64_t> idle_since_ns{0};  // steady clock; busy while answers are being written
  std::atomic<bool> evicted{false};
  bool refused_source = false;  // set before the worker adopts it: answer 403 and close
};

struct api_guard;

class api_transport : public Pistache::Tcp::Transport {
 public:
  // `guard`: the refusals' counts and log lines; none in tests that need neither.
  api_transport(const std::shared_ptr<Pistache::Tcp::Handler>& handler, api_limits limits,
                const api_guard* guard = nullptr);
  ~api_transport() override;

  void registerPoller(Pistache::Polling::Epoll& poller) override;
  void onReady(const Pistache::Aio::FdSet& fds) override;
  std::shared_ptr<Pistache::Aio::Handler> clone() const override;

  // Any thread: hands `peer` to this worker, with what the listener watches of it.
  void adopt(const std::shared_ptr<Pistache::Tcp::Peer>& peer, std::shared_ptr<connection_activity> activity);
  // Any thread: close the connection `peer_id` (the listener needs its place) at the worker's
  // next pass; nothing when it is gone already.
  void evict(std::size_t peer_id);

 protected:
  int tick_descriptor() const { return tick_fd_; }  // the idle timer, for tests that steer it

 private:
  struct connection {
    std::string pending;  // bytes read but not yet handed on
    std::chrono::steady_clock::time_point since;  // its start, or when it last had answers to write
    bool awaiting_flush = false;  // answers handed on are not all written yet: read nothing
    bool closing = false;         // hand on nothing more; close once the answers are written
    bool input_ended = false;     // the client half-closed (or the socket failed)
    // Answers written and our side shut: what the client still sends is read and dropped
    // until it closes (or for a short bound), so that a close with unread input cannot reset
    // the connection before the client has read its last answer.
    bool lingering = false;
    std::chrono::steady_clock::time_point lingering_since;
    // A request head has begun (bytes wait in `pending`) since then; it must end in time.
    bool head_begun = false;
    std::chrono::steady_clock::time_point head_since;
    std::shared_ptr<connection_activity> activity;  // none for a peer not adopted
    bool refused = false;  // its source is not allowed: its first request gets 403
  };

  connection& state_of(const std::shared_ptr<Pistache::Tcp::Peer>& peer);
  bool still_served(const std::shared_ptr<Pistache::Tcp::Peer>& peer) const;
  void serve(const std::shared_ptr<Pistache::Tcp::Peer>& peer);
  void read_available(const std::shared_ptr<Pistache::Tcp::Peer>& peer, connection& state);
  // recv, or SSL_read on a TLS connection (whose handshake it drives), with recv's results.
  ssize_t receive(const std::shared_ptr<Pistache::Tcp::Peer>& peer, char* buffer, std::size_t size);
  void hand_on_requests(const std::shared_ptr<Pistache::Tcp::Peer>& peer, connection& state);
  void hand_on_batch(const std::shared_ptr<Pistache::Tcp::Peer>& peer, connection& state);
  void after_answers_written(const std::shared_ptr<Pistache::Tcp::Peer>& peer, connection& state);
  void close_now(const std::shared_ptr<Pistache::Tcp::Peer>& peer);
  void close_idle_connections();
  void close_evicted();
  void mark_idle(connection& state);
  // The time of the pass under way, read once: the time-outs need no finer grain, and where the
  // clock is not mapped into the process every read is a system call.
  std::chrono::steady_clock::time_point pass_time();

  std::shared_ptr<Pistache::Tcp::Handler> handler_;  // the HTTP handler this transport feeds
  api_limits limits_;
  const api_guard* guard_;
  int tick_fd_ = -1;   // a timer for the idle and head time-outs
  int evict_fd_ = -1;  // an event: the listener asked for connections to be closed
  annotated_mutex handover_mutex_;
  std::unordered_map<std::size_t, std::shared_ptr<connection_activity>> adopted_ GUARDED_BY(handover_mutex_);
  std::vector<std::size_t> to_evict_ GUARDED_BY(handover_mutex_);
  std::unordered_map<std::size_t, connection> connections_;  // by peer id
  std::vector<std::size_t> flushed_;  // peers whose answers were all written in this pass
  std::optional<std::chrono::steady_clock::time_point> pass_time_;  // none until read in a pass
};

}  // namespace service_api
