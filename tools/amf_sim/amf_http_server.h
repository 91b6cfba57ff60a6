#pragma once
// A small HTTP server that plays an AMF instance towards the relay: it keeps every request it
// receives and answers each with a chosen status, after a chosen delay, or, when silent, not
// at all. It speaks HTTP/1.1, or cleartext HTTP/2 with prior knowledge when asked to.
//
// One thread (started by start, ended by stop) serves every connection in a poll loop, so
// the hooks run on that thread, one request at a time, in arrival order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "http2_session.h"
#include "http_request.h"

namespace amf_sim {

constexpr uint16_t default_amf_port = 8282;

// How an HTTP/2 server turns requests away unprocessed, so that a client may send them elsewhere.
enum class http2_refusal {
  none,
  go_away,         // the first request of each connection gets GOAWAY last-stream-id 0, then the close
  refuse_streams,  // every request gets RST_STREAM REFUSED_STREAM
};

class amf_http_server {
 public:
  using request_hook = std::function<void(const http_request&)>;

  // Listens on the IPv4 `address` and `port` (0: any free port) once started.
  amf_http_server(std::string address, uint16_t port);
  ~amf_http_server();
  amf_http_server(const amf_http_server&) = delete;
  amf_http_server& operator=(const amf_http_server&) = delete;

  // May change while the server runs; they apply from the next request on.
  void set_status(int status);
  void set_silent(bool silent);
  void set_delay_ms(int delay_ms);  // each answer is written this long after its request came
  // HTTP/2 only: requests are kept and recorded as refused (http_request::refused), and the
  // hooks see them, but none is answered.
  void set_http2_refusal(http2_refusal refusal);

  // Set before start: every connection speaks HTTP/2 (prior knowledge, no upgrade).
  void set_http2(bool http2) { speak_http2 = http2; }
  // Set before start: HTTP/2 connections end once they took this many RST_STREAM frames, as
  // an AMF on libnghttp2 does by default; without it they take any number.
  void set_http2_reset_limit(std::optional<http2_reset_limit> limit) { reset_limit = limit; }
  // Set before start: every connection speaks TLS over this context (HTTP/2 then by ALPN).
  void set_tls(std::shared_ptr<SSL_CTX> context) { tls = std::move(context); }
  // TLS handshakes that failed so far (no certificate, one not trusted, not TLS at all).
  int tls_refusals() const { return refused_handshakes; }
  // TLS handshakes that resumed an earlier session instead of a full one.
  int tls_resumptions() const { return resumed_handshakes; }

  // Set before start. `before_answer` runs once a request is complete and kept, before the
  // answer is written (so a client that got its answer finds its request recorded);
  // `after_answer` runs once the answer is written (not for silent requests).
  void set_hooks(request_hook before_answer, request_hook after_answer);

  // Binds, listens and starts the serving thread: 0, or -1 with error() telling why.
  int start();
  // Ends the serving thread and closes every connection; safe to repeat.
  void stop();

  uint16_t port() const { return bound_port; }
  const std::string& address() const { return listen_address; }
  const std::string& error() const { return last_error; }

  // Connections accepted so far.
  int connections_accepted() const { return accepted; }

  // Copies of the requests received so far, oldest first.
  std::vector<http_request> requests() const;

  struct connection;  // one accepted connection (defined with the server)

 private:
  using clock = std::chrono::steady_clock;
  // An answer that is due later (a delay is set).
  struct due_answer {
    clock::time_point due;
    uint64_t connection_id;
    int32_t stream_id;  // HTTP/2 stream; 0 for HTTP/1.1
    http_request request;
  };

  void serve();
  // Closes the connection's socket (and ends its TLS session).
  static void close_connection(connection& c);
  // TLS: the handshake of a new connection, bounded; false when it failed.
  bool accept_tls(connection& c);
  // Reads what is ready on `c`; false when the connection is to be closed.
  bool read_from(connection& c);
  bool read_http1(connection& c);
  // Bytes read from `c`, taken as HTTP/1.1 or HTTP/2 input. false to close.
  bool take_chunk(connection& c, const char* chunk, std::size_t n);
  // A complete request: keep it, then answer now, later or never. false to close.
  bool take_request(connection& c, http_request request, int32_t stream_id);
  // Keeps and records a request turned away, then refuses it. false to close.
  bool refuse_request(connection& c, http_request request, int32_t stream_id, http2_refusal how);
  // The chosen status, no body. false to close.
  bool answer(connection& c, const http_request& request, int32_t stream_id);
  bool answer_due();
  // HTTP/2: writes what the session has queued, then runs the after-answer hooks. false to close.
  bool flush_http2(connection& c);  // answers whose delay is over; false never (connections gone are skipped)
  int poll_timeout_ms() const;
  connection* find(uint64_t id);

  std::string listen_address;
  uint16_t requested_port;
  uint16_t bound_port = 0;
  std::string last_error;
  bool speak_http2 = false;
  std::optional<http2_reset_limit> reset_limit;
  std::shared_ptr<SSL_CTX> tls;
  std::atomic<int> refused_handshakes{0};
  std::atomic<int> resumed_handshakes{0};

  std::atomic<int> status{200};
  std::atomic<bool> silent{false};
  std::atomic<int> delay_ms{0};
  std::atomic<http2_refusal> refusal{http2_refusal::none};
  std::atomic<int> accepted{0};
  request_hook before_answer_hook;
  request_hook after_answer_hook;

  int listen_fd = -1;
  int wake_fd = -1;  // written by stop to end the poll loop
  std::thread server_thread;
  // Touched by the serving thread only.
  std::vector<std::unique_ptr<connection>> connections;
  std::deque<due_answer> due;  // oldest first: one delay for all, so also in order of time
  uint64_t next_connection_id = 1;
  uint64_t requests_taken = 0;

  mutable std::mutex requests_mutex;  // guards received
  std::vector<http_request> received;

  friend struct http2_callbacks;
};

// The reason phrase of a status code ("OK", "No Content", ...; "Status" when unknown).
const char* reason_phrase(int status);

}  // namespace amf_sim
