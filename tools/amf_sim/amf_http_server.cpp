/*
 * Serves HTTP/1.1 or HTTP/2, with or without TLS, on one thread that polls a wake event, the
 * listening socket and the open connections. Bytes pass from read_from through take_chunk to the
 * HTTP/1.1 parser or the HTTP/2 session; both lead to take_request, which records a request and
 * then answers, delays, refuses or ignores it. Delayed answers wait in a list sorted by due time,
 * whose front sets the poll timeout. On this path false means that the connection must be closed,
 * which serve does. The connection and delay lists belong to the serving thread until stop has
 * joined it.
 */
#include "amf_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>

#include <openssl/err.h>

#include "http2_session.h"

namespace amf_sim {

namespace {

std::string system_error(const std::string& what) {
  // Saved first, since building the text can allocate memory and change errno.
  int error_number = errno;
  return what + ": " + std::strerror(error_number) + " (" + std::to_string(error_number) + ")";
}

// Over TLS when `ssl` is given.
bool send_all(int fd, SSL* ssl, const std::string& data) {
  // One write may take only part of the data, so the loop goes on from the count already sent.
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ssl != nullptr ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                               : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// HTTP/1.1 keeps a connection unless told to close it, HTTP/1.0 closes it unless told to keep it.
// The value is lowered first, so "Close" counts as well.
bool wants_close(const http_request& request) {
  std::string connection;
  if (const std::string* value = request.header("connection")) {
    for (char ch : *value) connection.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  if (connection == "close") return true;
  return request.version == "HTTP/1.0" && connection != "keep-alive";
}

}  // namespace

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// State of one client. It is held by a unique_ptr, so its address stays the same while the list
// grows or shrinks; the HTTP/2 callback keeps that address.
struct amf_http_server::connection {
  uint64_t id = 0;
  int fd = -1;
  std::string buffer;          // HTTP/1.1: bytes read and not yet taken as a request
  bool continue_sent = false;  // "100 Continue" already written for the pending request
  bool silent = false;         // a request was left unanswered: read and discard from then on
  std::unique_ptr<http2_session> h2;  // HTTP/2 connections only
  std::vector<http_request> answered;  // HTTP/2: answers queued, not yet written
  bool broken = false;         // a write failed: close at the end of the pass
  bool going_away = false;     // HTTP/2: GOAWAY submitted; every later request is refused too
  bool draining = false;       // GOAWAY written and our side shut: read and discard until the peer closes
  SSL* ssl = nullptr;          // TLS connections only
};

void amf_http_server::close_connection(connection& c) {
  // SSL_free does not close a descriptor given by SSL_set_fd, so the close below is still needed.
  if (c.ssl != nullptr) SSL_free(c.ssl);
  c.ssl = nullptr;
  ::close(c.fd);
}

bool amf_http_server::accept_tls(connection& c) {
  // The handshake blocks the serving thread: bounded, so that a client that never speaks
  // cannot hold it.
  struct timeval bound {5, 0};
  // Both limits stay on the socket after the handshake and so bound later reads and writes too.
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  c.ssl = SSL_new(tls.get());
  if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_accept(c.ssl) != 1) {
    ++refused_handshakes;
    // OpenSSL keeps its error queue per thread, and all connections share this one: a leftover
    // entry could make SSL_get_error misjudge another client. The SSL object itself is left for
    // close_connection to free.
    ERR_clear_error();
    return false;
  }
  if (SSL_session_reused(c.ssl)) ++resumed_handshakes;
  return true;
}

amf_http_server::amf_http_server(std::string address, uint16_t port)
    : listen_address(std::move(address)), requested_port(port) {}

amf_http_server::~amf_http_server() { stop(); }

void amf_http_server::set_status(int new_status) { status = new_status; }
void amf_http_server::set_silent(bool new_silent) { silent = new_silent; }
void amf_http_server::set_delay_ms(int new_delay_ms) { delay_ms = new_delay_ms < 0 ? 0 : new_delay_ms; }
void amf_http_server::set_http2_refusal(http2_refusal new_refusal) { refusal = new_refusal; }

// The hooks run on the serving thread and are stored without a lock, so set them before start.
void amf_http_server::set_hooks(request_hook before_answer, request_hook after_answer) {
  before_answer_hook = std::move(before_answer);
  after_answer_hook = std::move(after_answer);
}

std::vector<http_request> amf_http_server::requests() const {
  std::lock_guard<std::mutex> lock(requests_mutex);
  return received;
}

// Returns 0 with the thread running, or -1 with last_error set and the listening socket closed
// again.
int amf_http_server::start() {
  sockaddr_storage socket_address{};
  socklen_t address_length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&socket_address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&socket_address);
  if (inet_pton(AF_INET, listen_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(requested_port);
    address_length = sizeof *v4;
  } else if (inet_pton(AF_INET6, listen_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(requested_port);
    address_length = sizeof *v6;
  } else {
    last_error = "not an IPv4 or IPv6 address: " + listen_address;
    return -1;
  }
  listen_fd = ::socket(socket_address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    last_error = system_error("socket");
    return -1;
  }
  int on = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const std::string where = listen_address + ":" + std::to_string(requested_port);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&socket_address), address_length) != 0) {
    last_error = system_error("cannot bind " + where);
  } else if (::listen(listen_fd, 256) != 0) {
    last_error = system_error("cannot listen on " + where);
  } else {
    socklen_t length = sizeof(socket_address);
    // With port 0 the system picks a free one, so the real port is read back from the socket.
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&socket_address), &length);
    bound_port = ntohs(socket_address.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) last_error = system_error("eventfd");
  }
  // One test for a failed bind, listen or eventfd: it relies on wake_fd being negative until
  // eventfd succeeds.
  if (wake_fd < 0) {
    ::close(listen_fd);
    listen_fd = -1;
    return -1;
  }
  server_thread = std::thread(&amf_http_server::serve, this);
  return 0;
}

// Does nothing without a running thread, so the destructor may follow an explicit stop. The order
// matters: the event wakes poll, the join ends the thread's use of the lists, and only then are
// connections and descriptors closed.
void amf_http_server::stop() {
  if (!server_thread.joinable()) return;
  uint64_t one = 1;
  if (::write(wake_fd, &one, sizeof(one)) < 0) {
    // Cannot happen with a valid eventfd below its limit; the thread would then run on.
  }
  server_thread.join();
  for (auto& c : connections) close_connection(*c);
  connections.clear();
  due.clear();
  ::close(listen_fd);
  ::close(wake_fd);
  listen_fd = wake_fd = -1;
}

int amf_http_server::poll_timeout_ms() const {
  if (due.empty()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due.front().due - clock::now()).count();
  // The cast drops the fraction, so one is added: 4.7 ms left gives 5, where 4 would wake poll too
  // early. The -1 above waits without limit.
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Delayed answers hold an id rather than a pointer, as their connection may be closed before they
// are due; null then tells that it is gone. Ids count up, while the system reuses descriptors.
amf_http_server::connection* amf_http_server::find(uint64_t id) {
  for (auto& c : connections) {
    if (c->id == id) return c.get();
  }
  return nullptr;
}

void amf_http_server::serve() {
  std::vector<pollfd> watched;
  for (;;) {
    // Rebuilt on every pass, as connections come and go: the wake event is at 0, the listener at 1
    // and connection i at i + 2.
    watched.assign({{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}});
    for (const auto& c : connections) watched.push_back({c->fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), poll_timeout_ms()) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0) return;

    // Connections first, by the indices polled; new ones are appended after them.
    const std::size_t polled = connections.size();
    for (std::size_t i = 0; i < polled; ++i) {
      connection& c = *connections[i];
      if (watched[i + 2].revents != 0 && !read_from(c)) c.broken = true;
    }
    // After the reads and before the removal, so that a connection whose late answer fails is
    // closed in this same pass.
    answer_due();
    // Removal waits until here because erasing inside the loop above would shift the indices
    // shared with the poll list. The predicate also closes, which works because remove_if applies
    // it once to each element.
    auto gone = std::remove_if(connections.begin(), connections.end(), [](const std::unique_ptr<connection>& c) {
      if (c->broken) close_connection(*c);
      return c->broken;
    });
    connections.erase(gone, connections.end());

    // One accept a pass is enough: poll reports the listener again while more clients wait.
    if (watched[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++accepted;
        auto c = std::make_unique<connection>();
        c->id = next_connection_id++;
        c->fd = fd;
        if (tls && !accept_tls(*c)) c->broken = true;
        if (speak_http2 && !c->broken) {
          // Still valid after the unique_ptr moves into the list, since the object stays in place;
          // it also owns the session that holds this callback.
          connection* raw = c.get();
          c->h2 = std::make_unique<http2_session>([this, raw](int32_t stream_id, const http_request& request) {
            if (!take_request(*raw, request, stream_id)) raw->broken = true;
          }, reset_limit);
          if (!flush_http2(*c)) c->broken = true;
        }
        if (c->broken) {
          close_connection(*c);
        } else {
          connections.push_back(std::move(c));
        }
      }
    }
  }
}

bool amf_http_server::read_from(connection& c) {
  char chunk[16384];
  ssize_t n = 0;
  if (c.ssl != nullptr) {
    n = SSL_read(c.ssl, chunk, sizeof(chunk));
    if (n <= 0) {
      // SSL_get_error looks at the error queue, so it must run before the queue is cleared. The
      // two "want" results mean an incomplete record, not an end, and keep the connection.
      const int error = SSL_get_error(c.ssl, static_cast<int>(n));
      ERR_clear_error();
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
    // What TLS has decrypted already is not seen by poll: take it now.
    if (!take_chunk(c, chunk, static_cast<std::size_t>(n))) return false;
    return SSL_pending(c.ssl) > 0 ? read_from(c) : true;
  }
  n = ::recv(c.fd, chunk, sizeof(chunk), 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  return take_chunk(c, chunk, static_cast<std::size_t>(n));
}

// Draining and silent connections are still read, so that the peer's close is noticed, but their
// bytes are dropped.
bool amf_http_server::take_chunk(connection& c, const char* chunk, std::size_t n) {
  if (c.draining) return true;
  // The request callback can report a failure only through c.broken, hence the last test.
  if (c.h2) return c.h2->receive(chunk, n) && flush_http2(c) && !c.broken;
  if (c.silent) return true;
  c.buffer.append(chunk, n);
  return read_http1(c);
}

bool amf_http_server::read_http1(connection& c) {
  // One read may bring several pipelined requests; the loop ends when the parser needs more bytes.
  for (;;) {
    http_request request;
    bool awaits_continue = false;
    std::string error;
    parse_result result = parse_http_request(c.buffer, request, awaits_continue, error);
    if (result == parse_result::incomplete) {
      // The client may hold its body back until it gets this interim reply. The flag limits it to
      // one, though the same head is parsed again on each read until the body is complete.
      if (awaits_continue && !c.continue_sent) {
        c.continue_sent = true;
        if (!send_all(c.fd, c.ssl, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
      }
      return true;
    }
    if (result == parse_result::bad) {
      // Where the next request would start is unknown after a bad one, so the connection ends
      // whether or not this send works.
      send_all(c.fd, c.ssl, "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(error.size()) +
                         "\r\nConnection: close\r\n\r\n" + error);
      return false;
    }
    c.continue_sent = false;
    if (!take_request(c, request, 0)) return false;
    if (c.silent) {
      c.buffer.clear();
      return true;
    }
  }
}

bool amf_http_server::take_request(connection& c, http_request request, int32_t stream_id) {
  request.sequence = ++requests_taken;
  // Read once, so that the test and the call below use the same setting.
  const http2_refusal how = refusal;
  if (c.h2 && (how != http2_refusal::none || c.going_away)) {
    return refuse_request(c, std::move(request), stream_id, c.going_away ? http2_refusal::go_away : how);
  }
  {
    std::lock_guard<std::mutex> lock(requests_mutex);
    received.push_back(request);
  }
  // Called after the lock is released, so a hook may call requests() without a deadlock.
  if (before_answer_hook) before_answer_hook(request);
  if (silent) {
    // HTTP/1.1 answers in order, so nothing after an unanswered request is answered either.
    if (!c.h2) c.silent = true;
    return true;
  }
  const int delay = delay_ms;
  if (delay == 0) return answer(c, request, stream_id);
  due_answer later{clock::now() + std::chrono::milliseconds(delay), c.id, stream_id, request};
  // Sorted insertion is needed because the delay can change: after a cut from 500 to 10 ms, a
  // later request is due first. upper_bound puts equal times behind those waiting, which keeps
  // their order of arrival.
  auto at = std::upper_bound(due.begin(), due.end(), later.due,
                             [](clock::time_point t, const due_answer& d) { return t < d.due; });
  due.insert(at, std::move(later));
  return true;
}

bool amf_http_server::refuse_request(connection& c, http_request request, int32_t stream_id, http2_refusal how) {
  request.refused = true;
  {
    std::lock_guard<std::mutex> lock(requests_mutex);
    received.push_back(request);
  }
  if (before_answer_hook) before_answer_hook(request);
  // Turns down this stream alone and lets the connection go on, unlike the GOAWAY below.
  if (how == http2_refusal::refuse_streams) return c.h2->refuse(stream_id);
  if (c.going_away) return true;  // the one GOAWAY covers every stream of the connection
  c.going_away = true;
  return c.h2->go_away();
}

bool amf_http_server::answer_due() {
  const clock::time_point now = clock::now();
  while (!due.empty() && due.front().due <= now) {
    due_answer next = std::move(due.front());
    due.pop_front();
    connection* c = find(next.connection_id);
    if (c == nullptr || c->broken) continue;
    // No incoming bytes will trigger a flush for a delayed HTTP/2 answer, so it is written here.
    if (!answer(*c, next.request, next.stream_id) || (c->h2 && !flush_http2(*c))) c->broken = true;
  }
  return true;
}

bool amf_http_server::flush_http2(connection& c) {
  std::string out;
  if (!c.h2->output(out) || !send_all(c.fd, c.ssl, out)) return false;
  std::vector<http_request> answered;
  // Taken only after the write worked, so the hook sees no answer that failed to go out; the swap
  // also keeps the next flush from reporting these again.
  answered.swap(c.answered);
  if (after_answer_hook) {
    for (const http_request& request : answered) after_answer_hook(request);
  }
  if (c.h2->finished() && !c.draining) {
    // The session is over (a GOAWAY of ours or of the library's, or the peer's): closed only
    // once the peer has read the GOAWAY and closes too, since closing with its frames still
    // unread would reset the connection, and the GOAWAY and the last answers could be lost.
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
  }
  return true;
}

bool amf_http_server::answer(connection& c, const http_request& request, int32_t stream_id) {
  // Read once, so that the number, the phrase and the length rule agree even if the status is
  // changed meanwhile.
  const int code = status;
  if (c.h2) {
    // Written by flush_http2, outside the library's callbacks, which must not send.
    if (!c.h2->respond(stream_id, code)) return false;
    c.answered.push_back(request);
    return true;
  } else {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
    // A 204 carries no body and, by the protocol's rules, no length either.
    if (code != 204 && code >= 200) head += "Content-Length: 0\r\n";
    head += "\r\n";
    if (!send_all(c.fd, c.ssl, head)) return false;
  }
  if (after_answer_hook) after_answer_hook(request);
  // False here is no failure: the answer is written and the client's request asks for the
  // connection to end.
  return !wants_close(request);
}

}  // namespace amf_sim
