#pragma once
// A small HTTP/1.1 server that plays an AMF instance towards the relay: it keeps every
// request it receives and answers each with a chosen status, or, when silent, not at all.
//
// One thread (started by start, ended by stop) serves every connection in a poll loop, so
// the hooks run on that thread, one request at a time, in arrival order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_request.h"

namespace amf_sim {

constexpr uint16_t default_amf_port = 8282;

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

  // Copies of the requests received so far, oldest first.
  std::vector<http_request> requests() const;

 private:
  struct connection {
    int fd = -1;
    std::string buffer;          // bytes read and not yet taken as a request
    bool continue_sent = false;  // "100 Continue" already written for the pending request
    bool silent = false;         // a request was left unanswered: read and discard from then on
  };

  void serve();
  // Reads what is ready on `c`; false when the connection is to be closed.
  bool read_from(connection& c);
  bool answer(connection& c);  // the chosen status, no body

  std::string listen_address;
  uint16_t requested_port;
  uint16_t bound_port = 0;
  std::string last_error;

  std::atomic<int> status{200};
  std::atomic<bool> silent{false};
  request_hook before_answer_hook;
  request_hook after_answer_hook;

  int listen_fd = -1;
  int wake_fd = -1;  // written by stop to end the poll loop
  std::thread server_thread;
  std::vector<connection> connections;  // touched by the serving thread only

  mutable std::mutex requests_mutex;  // guards received
  std::vector<http_request> received;
};

// The reason phrase of a status code ("OK", "No Content", ...; "Status" when unknown).
const char* reason_phrase(int status);

}  // namespace amf_sim
