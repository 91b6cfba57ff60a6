// The association server: listening socket, receiver thread and its poll loop, read step.
// Records, notifications and address dumps are in sctp_associations.cpp, the send path in
// sctp_send_msg.cpp.

#include "n2_transport/sctp_server.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "process_frame/logger.h"
#include "utils/dynamic_memory_check.h"
#include "utils/relay_metrics.h"

sctp::sctp_server* sctp_s_38412 = nullptr;

namespace sctp {

namespace {

// Accept failures that concern one pending association only; the next one may well succeed.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Accept failures that go away only once the process or the system has resources again.
bool accept_error_is_exhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Receive failures after which the socket may still carry an association.
bool receive_error_is_transient(int err) {
  return err == EINTR || err == EAGAIN || err == ENOMEM || err == ENOBUFS;
}

int source_port(const struct sockaddr_in6& from) {
  if (from.sin6_family == AF_INET) {
    struct sockaddr_in v4;
    std::memcpy(&v4, &from, sizeof v4);
    return ntohs(v4.sin_port);
  }
  return ntohs(from.sin6_port);
}

}  // namespace

sctp_server::sctp_server(const char* address, uint16_t port) {
  Logger::sctp().debug("creating socket!!");
  create_socket(address, port);
}

sctp_server::~sctp_server() {
  stop_receive();
  for (const struct pollfd& w : watched) {
    if (w.fd != listen_socket) end_association_socket(w.fd);
  }
  watched.clear();
  {
    std::lock_guard<std::mutex> lock(associations_mutex);
    associations.clear();
  }
  if (listen_socket >= 0) close(listen_socket);
  if (stop_event >= 0) close(stop_event);
}

int sctp_server::create_socket(const char* address, uint16_t port) {
  listen_socket = socket(AF_INET6, SOCK_STREAM, IPPROTO_SCTP);
  if (listen_socket < 0) {
    int err = errno;
    Logger::sctp().error("socket: %s:%d", std::strerror(err), err);
    note_setup_failure("socket", err);
    return -1;
  }
  Logger::sctp().info("Created socket (%d)", listen_socket);

  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Text that is not a dotted address leaves the wildcard address in place.
  if (address != nullptr) inet_pton(AF_INET, address, &addr.sin_addr);

  if (bind(listen_socket, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    int err = errno;
    Logger::sctp().error("Socket bind: %s:%d", std::strerror(err), err);
    note_setup_failure("bind", err);
    return -1;
  }

  // The first ten fields of sctp_event_subscribe: data I/O, association and shutdown events.
  uint8_t events[10] = {1, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  setsockopt(listen_socket, IPPROTO_SCTP, SCTP_EVENTS, events, sizeof events);
  // Accepted sockets inherit it: a downlink is sent at once instead of waiting for the gNB's
  // delayed acknowledgement of the one before (about 200 ms per message of a burst).
  set_no_delay(listen_socket);
  if (listen(listen_socket, listen_backlog) < 0) {
    int err = errno;
    Logger::sctp().error("Socket listen: %s:%d", std::strerror(err), err);
    note_setup_failure("listen", err);
    return -1;
  }
  listening = true;
  return 0;
}

void sctp_server::note_setup_failure(const char* step, int err) {
  setup_failure_text = std::string(step) + ": " + std::strerror(err);
}

bool sctp_server::set_no_delay(int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) == 0) return true;
  int err = errno;
  Logger::sctp().error("[Socket %d] Cannot set SCTP_NODELAY: %s:%d", fd, std::strerror(err), err);
  return false;
}

bool sctp_server::has_no_delay(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  return getsockopt(fd, IPPROTO_SCTP, SCTP_NODELAY, &on, &length) == 0 && on != 0;
}

void sctp_server::start_receive(sctp_server* server, message_handler handler) {
  if (!listening) {
    Logger::sctp().error("No listening socket: the SCTP receiver thread is not started");
    return;
  }
  stop_event = eventfd(0, EFD_CLOEXEC);
  if (stop_event < 0) {
    int err = errno;
    Logger::sctp().error("eventfd: %s:%d", std::strerror(err), err);
    return;
  }
  on_message = std::move(handler);
  int rc = pthread_create(&receive_thread, nullptr, &sctp_server::sctp_receiver_thread, server);
  if (rc != 0) {
    Logger::sctp().error("pthread_create: %s:%d", std::strerror(rc), rc);
    return;
  }
  receive_thread_started = true;
}

void sctp_server::stop_receive() {
  if (!receive_thread_started) return;
  uint64_t one = 1;
  if (write(stop_event, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    int err = errno;
    Logger::sctp().error("eventfd write: %s:%d", std::strerror(err), err);
  }
  pthread_join(receive_thread, nullptr);
  receive_thread_started = false;
}

void* sctp_server::sctp_receiver_thread(void* arg) {
  Logger::sctp().info("Create pthread to receive sctp message");
  if (arg == nullptr) return nullptr;
  auto* server = static_cast<sctp_server*>(arg);
  server->receiving = true;
  server->receive_loop();
  server->receiving = false;
  return nullptr;
}

void sctp_server::watch(int fd) {
  struct pollfd entry = {fd, POLLIN, 0};
  auto at = std::lower_bound(watched.begin(), watched.end(), fd,
                             [](const struct pollfd& w, int value) { return w.fd < value; });
  watched.insert(at, entry);
}

// One pass: wait until a watched socket is readable, then give each ready one exactly one
// accept or one whole message, in increasing descriptor order. Sockets accepted or ended
// during a pass join or leave the watched set after it.
void sctp_server::receive_loop() {
  std::printf("ptr->getSocket() = %d ", listen_socket);
  std::fflush(stdout);
  watched.clear();
  watch(listen_socket);
  std::vector<struct pollfd> ready;

  for (;;) {
    int timeout_ms = -1;
    if (listener_resting) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          listener_rest_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        listener_resting = false;
      } else {
        timeout_ms = static_cast<int>(left.count());
      }
    }
    ready.clear();
    ready.push_back({stop_event, POLLIN, 0});
    for (const struct pollfd& w : watched) {
      bool skip = (w.fd == listen_socket && listener_resting);
      ready.push_back({skip ? -1 : w.fd, POLLIN, 0});
    }

    if (poll(ready.data(), ready.size(), timeout_ms) < 0) {
      int err = errno;
      Logger::sctp().error("[socket(%d)] Select() error: %s:%d", listen_socket, std::strerror(err), err);
      if (err == EINTR) continue;
      if (err == ENOMEM || err == EAGAIN) {
        poll(nullptr, 0, accept_retry_delay_ms);
        continue;
      }
      return;
    }
    if (ready[0].revents != 0) return;  // the destructor stops the thread

    for (std::size_t i = 1; i < ready.size(); ++i) {
      const struct pollfd& entry = ready[i];
      if (entry.fd < 0 || entry.revents == 0) continue;
      if (entry.fd == listen_socket) {
        if (!accept_association()) return;
      } else if (sctp_read_from_socket(entry.fd, ngap_ppid) == 1) {
        ended_in_pass.push_back(entry.fd);
      }
    }

    for (int fd : ended_in_pass) {
      watched.erase(std::find_if(watched.begin(), watched.end(),
                                 [fd](const struct pollfd& w) { return w.fd == fd; }));
      end_association_socket(fd);
    }
    for (int fd : accepted_in_pass) watch(fd);
    ended_in_pass.clear();
    accepted_in_pass.clear();
  }
}

// false when the listener is broken for good and the thread must end.
bool sctp_server::accept_association() {
  int fd = accept(listen_socket, nullptr, nullptr);
  if (fd >= 0) {
    // A downlink send waits while the gNB's window is full; bound the wait, so that a gNB
    // that stops reading (or an association the stack fails to wake its senders for) cannot
    // hold an HTTP worker for ever. The send then fails with its usual error line.
    struct timeval send_timeout = {send_timeout_seconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
      int err = errno;
      Logger::sctp().error("[Socket %d] Cannot bound the send wait: %s:%d", fd, std::strerror(err), err);
    }
    // Inherited from the listening socket; set again should a stack not pass it on.
    if (!has_no_delay(fd)) set_no_delay(fd);
    accepted_in_pass.push_back(fd);
    return true;
  }
  int err = errno;
  Logger::sctp().error("[socket(%d)] accept() error: %s:%d", listen_socket, std::strerror(err), err);
  if (accept_error_is_exhaustion(err)) {
    // The pending association stays queued; rest the listener instead of spinning on it.
    listener_resting = true;
    listener_rest_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(accept_retry_delay_ms);
    return true;
  }
  return accept_error_is_transient(err);
}

// Reads the rest of a message whose first piece is in message_buffer, up to its end of
// record. Returns 0, 1 when the association ended meanwhile, -1 on a receive failure.
// A message longer than max_message_size is read to its end but not kept: too_long is set.
int sctp_server::read_rest_of_message(int sd, int& flags, bool& too_long) {
  uint8_t piece[receive_buffer_size];
  while ((flags & MSG_EOR) == 0) {
    struct sctp_sndrcvinfo info;
    std::memset(&info, 0, sizeof info);
    int piece_flags = 0;
    int n = sctp_recvmsg(sd, piece, sizeof piece, nullptr, nullptr, &info, &piece_flags);
    if (n < 0) {
      int err = errno;
      Logger::sctp().error("sctp_recvmsg error:: %s:%d", std::strerror(err), err);
      return receive_error_is_transient(err) ? -1 : 1;
    }
    if (n == 0) return 1;
    flags = (flags & MSG_NOTIFICATION) | piece_flags;
    if (!too_long && message_buffer.size() + n <= static_cast<std::size_t>(max_message_size)) {
      message_buffer.insert(message_buffer.end(), piece, piece + n);
    } else {
      if (!too_long) dropped_size = message_buffer.size();
      too_long = true;
      dropped_size += n;
      message_buffer.clear();
    }
  }
  return 0;
}

int sctp_server::sctp_read_from_socket(int sd, uint32_t ppid) {
  if (sd < 0) return -1;

  struct sockaddr_in6 from;
  std::memset(&from, 0, sizeof from);
  socklen_t from_length = sizeof from;
  struct sctp_sndrcvinfo info;
  std::memset(&info, 0, sizeof info);
  int flags = 0;
  alignas(union sctp_notification) uint8_t buffer[receive_buffer_size];

  int n = sctp_recvmsg(sd, buffer, sizeof buffer, reinterpret_cast<struct sockaddr*>(&from),
                       &from_length, &info, &flags);
  if (n < 0) {
    int err = errno;
    Logger::sctp().error("sctp_recvmsg error:: %s:%d", std::strerror(err), err);
    return receive_error_is_transient(err) ? -1 : 1;
  }
  // On a one-to-one socket an ended association reads as end of file, for ever.
  if (n == 0 && (flags & MSG_NOTIFICATION) == 0) return 1;

  const uint8_t* bytes = buffer;
  std::size_t length = static_cast<std::size_t>(n);
  bool too_long = false;
  if ((flags & MSG_EOR) == 0) {
    message_buffer.assign(buffer, buffer + n);
    int rc = read_rest_of_message(sd, flags, too_long);
    if (rc != 0) return rc;
    bytes = message_buffer.data();
    length = too_long ? dropped_size : message_buffer.size();
  }

  if ((flags & MSG_NOTIFICATION) != 0) {
    // Shorter notification types are zero-filled up to the union's size when read.
    if (too_long || length < sizeof(sctp_notification::sn_header)) {
      Logger::sctp().error("Dropped a notification of %zu bytes on socket (%d)", length, sd);
      return 0;
    }
    return handle_notification(sd, ppid, bytes, length);
  }
  return handle_data(sd, bytes, length, too_long, from, info);
}

int sctp_server::handle_data(int sd, const uint8_t* bytes, std::size_t length, bool too_long,
                             const struct sockaddr_in6& from,
                             const struct sctp_sndrcvinfo& info) {
  relay_metrics.uplink_received.add();
  association_ptr record = sctp_is_assoc_in_list(info.sinfo_assoc_id);
  if (!record) {
    relay_metrics.uplink_dropped.add({counters::uplink_drop::unknown_association});
    return -1;
  }
  record->recv_count++;

  uint32_t received_ppid = ntohl(info.sinfo_ppid);
  if (received_ppid != record->ppid) {
    Logger::sctp().error("Received data from peer with unsolicited PPID (%d), expecting (%d)",
                         static_cast<int>(received_ppid), static_cast<int>(record->ppid));
    relay_metrics.uplink_dropped.add({counters::uplink_drop::refused_ppid});
    return -1;
  }
  if (too_long) {
    Logger::sctp().error("[Assoc_id %d, Socket %d] Dropped a msg of %zu bytes on stream %d: longer than %d bytes",
                         static_cast<int>(info.sinfo_assoc_id), sd, length, info.sinfo_stream, max_message_size);
    relay_metrics.uplink_dropped.add({counters::uplink_drop::too_long});
    return -1;
  }

  Logger::sctp().info(
      "****[Assoc_id %d, Socket %d] Received a msg (length %d) from port %d, on stream %d, PPID %d ****",
      static_cast<int>(info.sinfo_assoc_id), sd, static_cast<int>(length), source_port(from),
      info.sinfo_stream, static_cast<int>(received_ppid));

  bstring message = blk2bstr(bytes, static_cast<int32_t>(length));
  if (on_message) on_message(message, info.sinfo_assoc_id, info.sinfo_stream, record->in_streams, record->out_streams);
  bdestroy_wrapper(&message);
  return 0;
}

}  // namespace sctp
