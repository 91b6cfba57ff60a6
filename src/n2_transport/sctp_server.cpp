// The association server: listening socket, receiver thread and its poll loop, read step.
// Records, notifications and address dumps are in sctp_associations.cpp, the send path in
// sctp_send_msg.cpp.

#include "n2_transport/sctp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "process_frame/logger.h"
#include "utils/dynamic_memory_check.h"
#include "utils/ip_address.h"

sctp::sctp_server* sctp_s_38412 = nullptr;

namespace sctp {

namespace {

// The kernel's value of SCTP_EXPOSE_POTENTIALLY_FAILED_STATE that sends the potentially-failed
// path event (not in the user headers).
constexpr uint32_t pf_expose_enable = 2;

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

listen_settings one_address(const char* address, uint16_t port) {
  listen_settings settings;
  std::optional<IpAddress> parsed;
  if (address != nullptr) parsed = IpAddress::parse(address);
  settings.addresses.push_back(parsed && parsed->is_v4() ? *parsed : *IpAddress::parse("0.0.0.0"));
  settings.port = port;
  return settings;
}

}  // namespace

int storm_listen_backlog() {
  int backlog = SOMAXCONN;
  if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int value = 0;
    if (std::fscanf(file, "%d", &value) == 1 && value > 0) backlog = value;
    std::fclose(file);
  }
  return backlog;
}

sctp_server::sctp_server(const char* address, uint16_t port, n2_counters& counts)
    : sctp_server(one_address(address, port), counts) {}

sctp_server::sctp_server(const listen_settings& settings, n2_counters& counts) : counts(counts) {
  Logger::sctp().debug("creating socket!!");
  create_socket(settings);
}

sctp_server::~sctp_server() {
  stop_receive();
  std::vector<int> sockets;
  for (const auto& entry : watched) sockets.push_back(entry.first);
  for (int fd : sockets) end_association_socket(fd);
  table.clear();
  if (listen_socket >= 0) close(listen_socket);
  if (wake_event >= 0) close(wake_event);
}

int sctp_server::create_socket(const listen_settings& settings) {
  listen_socket = socket(AF_INET6, SOCK_STREAM, IPPROTO_SCTP);
  if (listen_socket < 0) {
    int err = errno;
    Logger::sctp().error("socket: %s:%d", std::strerror(err), err);
    note_setup_failure("socket", err);
    return -1;
  }
  Logger::sctp().info("Created socket (%d)", listen_socket);
  if (bind_addresses(listen_socket, settings, setup_failure_text) != 0) return -1;
  if (apply_tuning(listen_socket, settings.tuning, setup_failure_text) != 0) return -1;
  return subscribe_and_listen();
}

int sctp_server::subscribe_and_listen() {
  // Data I/O (the stream and PPID of each message), association, peer address and shutdown
  // events. Only the first ten fields are given, which every kernel knows; later kernels add
  // more.
  struct sctp_event_subscribe events;
  std::memset(&events, 0, sizeof events);
  events.sctp_data_io_event = 1;
  events.sctp_association_event = 1;
  events.sctp_address_event = 1;
  events.sctp_shutdown_event = 1;
  constexpr socklen_t events_length = offsetof(struct sctp_event_subscribe, sctp_sender_dry_event) + 1;
  static_assert(events_length == 10, "the subscription is the first ten one-byte fields");
  if (setsockopt(listen_socket, IPPROTO_SCTP, SCTP_EVENTS, &events, events_length) != 0) {
    int err = errno;
    Logger::sctp().error("setsockopt SCTP_EVENTS: %s:%d", std::strerror(err), err);
    note_setup_failure("setsockopt SCTP_EVENTS", err);
    return -1;
  }
  // A path in doubt is told too, not only one found unreachable; older kernels lack the option.
  struct sctp_assoc_value expose;
  std::memset(&expose, 0, sizeof expose);
  expose.assoc_value = pf_expose_enable;
  if (setsockopt(listen_socket, IPPROTO_SCTP, SCTP_EXPOSE_POTENTIALLY_FAILED_STATE, &expose, sizeof expose) != 0) {
    int err = errno;
    Logger::sctp().debug("setsockopt SCTP_EXPOSE_POTENTIALLY_FAILED_STATE: %s:%d", std::strerror(err), err);
  }
  // Accepted sockets inherit it: a downlink is sent at once instead of waiting for the gNB's
  // delayed acknowledgement of the one before (about 200 ms per message of a burst).
  set_no_delay(listen_socket);
  // The kernel caps any backlog at net.core.somaxconn: ask for that much, so that a storm of
  // associations after a restart or a failover waits in the queue instead of being refused.
  // Non-blocking, so that the receiver accepts until the queue is empty and never waits.
  if (fcntl(listen_socket, F_SETFL, fcntl(listen_socket, F_GETFL) | O_NONBLOCK) != 0) {
    int err = errno;
    Logger::sctp().error("fcntl O_NONBLOCK: %s:%d", std::strerror(err), err);
    note_setup_failure("fcntl O_NONBLOCK", err);
    return -1;
  }
  if (listen(listen_socket, storm_listen_backlog()) != 0) {
    int err = errno;
    Logger::sctp().error("listen: %s:%d", std::strerror(err), err);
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
  wake_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_event < 0) {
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

void sctp_server::wake_receiver() {
  if (wake_event < 0) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) already means a pending wake-up.
  if (write(wake_event, &one, sizeof one) < 0 && errno != EAGAIN) {
    int err = errno;
    Logger::sctp().error("eventfd write: %s:%d", std::strerror(err), err);
  }
}

void sctp_server::stop_receive() {
  if (!receive_thread_started) return;
  stopping = true;
  wake_receiver();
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

void sctp_server::log_partial_drop(int sd, const watched_socket& entry, std::size_t length, const char* why) {
  Logger::sctp().error("[Assoc_id %d, Socket %d] Dropped a partly read %s of %zu bytes on stream %d: %s",
                       static_cast<int>(entry.info.sinfo_assoc_id), sd,
                       entry.reassembly.notification() ? "notification" : "msg", length,
                       entry.reassembly.stream(), why);
}

bool sctp_server::ensure_poll_set() {
  if (poll_set_ready) return true;
  if (!poll_set.ok() || poll_set.set_interest(wake_event, EPOLLIN) != 0 ||
      (listen_socket >= 0 && poll_set.set_interest(listen_socket, EPOLLIN) != 0)) {
    int err = errno;
    Logger::sctp().error("epoll: %s:%d", std::strerror(err), err);
    return false;
  }
  poll_set_ready = true;
  return true;
}

// Readable unless its reads are paused, writable while its downlink queue waits (unless its
// room was refused a moment ago); its deadline is the nearest of its partial message's next
// piece and the end of its send pause.
void sctp_server::update_interest(int fd, watched_socket& entry, reassembly_clock::time_point now) {
  const bool paused = entry.socket->reads_paused.load();
  if (entry.paused && !paused) entry.reassembly.restart_clock(now);
  entry.paused = paused;
  uint32_t events = 0;
  auto next = reassembly_clock::time_point::max();
  if (!paused) {
    events |= EPOLLIN;
    next = std::min(next, entry.reassembly.deadline());
  }
  if (entry.socket->queue.waiting()) {
    if (entry.send_pause.count() == 0 || now >= entry.send_retry_at) {
      events |= EPOLLOUT;
    } else {
      next = std::min(next, entry.send_retry_at);
    }
  }
  if (poll_set.set_interest(fd, events) != 0) {
    int err = errno;
    Logger::sctp().error("[Socket %d] epoll_ctl: %s:%d", fd, std::strerror(err), err);
  }
  if (entry.has_timer) timers.erase(entry.timer);
  entry.has_timer = next != reassembly_clock::time_point::max();
  if (entry.has_timer) entry.timer = timers.emplace(next, fd);
}

void sctp_server::note_interest_changed(int fd) {
  {
    mutex_lock lock(interest_mutex);
    interest_changed.push_back(fd);
  }
  wake_receiver();
}

void sctp_server::refresh_changed(reassembly_clock::time_point now) {
  std::vector<int> changed;
  {
    mutex_lock lock(interest_mutex);
    changed.swap(interest_changed);
  }
  for (int fd : changed) {
    auto found = watched.find(fd);
    if (found != watched.end()) update_interest(fd, found->second, now);
  }
}

// The poll time-out: the nearest deadline of a socket or of the listener's rest, -1 for none.
int sctp_server::next_timeout_ms(reassembly_clock::time_point now) const {
  auto next = timers.empty() ? reassembly_clock::time_point::max() : timers.begin()->first;
  if (listener_resting) next = std::min(next, listener_rest_until);
  if (next == reassembly_clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000)));
}

// Sockets whose deadline has come: a partial message whose next piece is overdue is dropped,
// a send pause that has ended makes the socket writable again.
void sctp_server::expire_due(reassembly_clock::time_point now) {
  std::vector<int> due;
  for (auto it = timers.begin(); it != timers.end() && it->first <= now; ++it) due.push_back(it->second);
  for (int fd : due) {
    auto found = watched.find(fd);
    if (found == watched.end()) continue;
    watched_socket& entry = found->second;
    if (!entry.paused && entry.reassembly.expire(now)) {
      dropped.partial_timed_out.fetch_add(1, std::memory_order_relaxed);
      counts.uplink_dropped.add({counters::uplink_drop::partial_timed_out});
      const std::string why = "no piece for " + std::to_string(piece_timeout.count()) + " ms";
      log_partial_drop(fd, entry, entry.reassembly.length(), why.c_str());
    }
    update_interest(fd, entry, now);
  }
}

// One pass: wait until a watched socket is ready, then give each readable one exactly one
// accept or one whole message, and each writable one what waits in its downlink queue, in
// increasing descriptor order. Sockets accepted or ended during a pass join or leave the
// watched set after it.
void sctp_server::receive_loop() {
  std::printf("ptr->getSocket() = %d ", listen_socket);
  std::fflush(stdout);
  if (!ensure_poll_set()) return;
  while (!stopping) {
    if (!receive_pass()) return;
  }
}

bool sctp_server::receive_pass() {
  auto now = reassembly_clock::now();
  if (listener_resting && now >= listener_rest_until) {
    listener_resting = false;
    poll_set.set_interest(listen_socket, EPOLLIN);
  }
  refresh_changed(now);
  if (poll_set.wait(ready, next_timeout_ms(now)) < 0) {
    int err = errno;
    Logger::sctp().error("[socket(%d)] Select() error: %s:%d", listen_socket, std::strerror(err), err);
    if (err == EINTR) return true;
    if (err == ENOMEM || err == EAGAIN) {
      poll(nullptr, 0, accept_retry_delay_ms);
      return true;
    }
    return false;
  }
  bool accept_ready = false;
  for (const auto& [fd, events] : ready) {
    if (fd == wake_event) {
      uint64_t count;
      if (read(wake_event, &count, sizeof count) < 0) {
        // EAGAIN: another read took it; the pass runs all the same.
      }
      if (stopping) return false;
    } else if (fd == listen_socket) {
      accept_ready = true;
    }
  }
  if (accept_ready) {
    if (!accept_association()) return false;
    if (listener_resting) poll_set.set_interest(listen_socket, 0);
  }
  // Changes made by other threads while this pass waited (a pause, above all) count before
  // any read begins.
  now = reassembly_clock::now();
  refresh_changed(now);

  for (const auto& [fd, events] : ready) {
    if (fd == wake_event || fd == listen_socket) continue;
    auto found = watched.find(fd);
    if (found == watched.end()) continue;
    watched_socket& entry = found->second;
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && entry.socket->queue.waiting()) {
      note_send_outcome(fd, entry, entry.socket->queue.drain(fd, budget));
    }
    // Paused since the interest was set: no new read may begin once pause_reads returned.
    if (!entry.socket->reads_paused.load() && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 &&
        sctp_read_from_socket(fd, ngap_ppid) == 1) {
      ended_in_pass.push_back(fd);
      continue;
    }
    update_interest(fd, entry, now);
  }
  now = reassembly_clock::now();  // the handler may have taken a while
  expire_due(now);

  for (int fd : ended_in_pass) end_association_socket(fd);
  for (int fd : accepted_in_pass) {
    auto added = watched.emplace(std::piecewise_construct, std::forward_as_tuple(fd),
                                 std::forward_as_tuple(std::make_shared<association_socket>(fd), reassembly_memory));
    update_interest(fd, added.first->second, now);
  }
  ended_in_pass.clear();
  accepted_in_pass.clear();
  return true;
}

void sctp_server::TEST_watch_association(int fd, uint32_t assoc_id, uint16_t streams) {
  if (wake_event < 0) wake_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ensure_poll_set();
  auto added = watched.emplace(std::piecewise_construct, std::forward_as_tuple(fd),
                               std::forward_as_tuple(std::make_shared<association_socket>(fd), reassembly_memory));
  update_interest(fd, added.first->second, reassembly_clock::now());
  struct sctp_assoc_change change;
  std::memset(&change, 0, sizeof change);
  change.sac_type = SCTP_ASSOC_CHANGE;
  change.sac_length = sizeof change;
  change.sac_state = SCTP_COMM_UP;
  change.sac_inbound_streams = streams;
  change.sac_outbound_streams = streams;
  change.sac_assoc_id = assoc_id;
  add_new_association(fd, ngap_ppid, &change);
}

bool sctp_server::TEST_receive_pass() { return receive_pass(); }

// Accepts every association waiting in the listener's queue, until it is empty: after a
// restart or a failover every gNB connects at once, and one accept per pass would leave the
// queue full while the stack refuses the rest. false when the listener is broken for good and
// the thread must end.
bool sctp_server::accept_association() {
  for (;;) {
    // Non-blocking: a read takes what has arrived and a send what fits, neither waits.
    struct sockaddr_storage from {};
    socklen_t from_length = sizeof from;
    int fd = accept4(listen_socket, reinterpret_cast<struct sockaddr*>(&from), &from_length, SOCK_NONBLOCK);
    if (fd >= 0) {
      if (source_check != nullptr && !source_check->admit(fd, reinterpret_cast<struct sockaddr*>(&from))) continue;
      // Inherited from the listening socket; set again should a stack not pass it on.
      if (!has_no_delay(fd)) set_no_delay(fd);
      accepted_in_pass.push_back(fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return true;  // the queue is empty
    Logger::sctp().error("[socket(%d)] accept() error: %s:%d", listen_socket, std::strerror(err), err);
    if (accept_error_is_exhaustion(err)) {
      // The pending association stays queued; rest the listener instead of spinning on it.
      listener_resting = true;
      listener_rest_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(accept_retry_delay_ms);
      return true;
    }
    if (!accept_error_is_transient(err)) return false;
    if (err == EINTR) continue;
    // One pending association failed; the others still wait and are taken below.
  }
}

// Reads what has arrived on `sd`, at most one whole message, never waiting for more: the
// pieces of a message that has not fully arrived are kept for the next passes.
int sctp_server::sctp_read_from_socket(int sd, uint32_t ppid) {
  if (sd < 0) return -1;
  auto found = watched.find(sd);
  if (found == watched.end()) return -1;
  watched_socket& entry = found->second;
  message_reassembly& reassembly = entry.reassembly;

  alignas(union sctp_notification) uint8_t buffer[receive_buffer_size];
  for (int pieces = 0; pieces < max_pieces_per_pass; ++pieces) {
    struct sockaddr_in6 from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_length = sizeof from;
    struct sctp_sndrcvinfo info;
    std::memset(&info, 0, sizeof info);
    int flags = 0;
    int n = sctp_recvmsg(sd, buffer, sizeof buffer, reinterpret_cast<struct sockaddr*>(&from),
                         &from_length, &info, &flags);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return 0;  // the rest has not arrived yet
      Logger::sctp().error("sctp_recvmsg error:: %s:%d", std::strerror(err), err);
      return receive_error_is_transient(err) ? -1 : 1;
    }
    // On a one-to-one socket an ended association reads as end of file, for ever.
    if (n == 0 && (flags & MSG_NOTIFICATION) == 0) return 1;

    message_piece piece;
    piece.bytes = buffer;
    piece.length = static_cast<std::size_t>(n);
    piece.end_of_record = (flags & MSG_EOR) != 0;
    piece.notification = (flags & MSG_NOTIFICATION) != 0;
    piece.stream = piece.notification ? 0 : info.sinfo_stream;
    if (reassembly.in_progress() && !reassembly.continues(piece)) {
      // The stack gave the message up (its association is going): what was read is lost.
      if (!reassembly.notification()) counts.uplink_dropped.add({counters::uplink_drop::partial_message});
      log_partial_drop(sd, entry, reassembly.abandon(), "the stack began another message");
    }
    if (!reassembly.in_progress()) {
      entry.from = from;
      entry.info = info;
    }

    const piece_result result = reassembly.add(piece, reassembly_clock::now());
    switch (result) {
      case piece_result::incomplete:
        continue;
      case piece_result::dropped_no_room: {
        dropped.reassembly_no_room.fetch_add(1, std::memory_order_relaxed);
        counts.uplink_dropped.add({counters::uplink_drop::reassembly_full});
        const std::string why = "the reassembly memory of all associations (" +
                                std::to_string(reassembly_memory.limit()) + " bytes) is in use";
        log_partial_drop(sd, entry, reassembly.length(), why.c_str());
        continue;
      }
      case piece_result::dropped_too_long:
      case piece_result::complete:
        break;
    }

    const bool too_long = result == piece_result::dropped_too_long;
    int rc;
    if (reassembly.notification()) {
      // Shorter notification types are zero-filled up to the union's size when read.
      if (too_long || reassembly.length() < sizeof(sctp_notification::sn_header)) {
        Logger::sctp().error("Dropped a notification of %zu bytes on socket (%d)", reassembly.length(), sd);
        rc = 0;
      } else {
        rc = handle_notification(sd, ppid, reassembly.message(), reassembly.length());
      }
    } else {
      rc = handle_data(sd, reassembly.message(), reassembly.length(), too_long, entry.from, entry.info);
    }
    reassembly.finish();
    return rc;
  }
  return 0;
}
int sctp_server::handle_data(int sd, const uint8_t* bytes, std::size_t length, bool too_long,
                             const struct sockaddr_in6& from,
                             const struct sctp_sndrcvinfo& info) {
  counts.uplink_received.add();
  association_ptr record = sctp_is_assoc_in_list(info.sinfo_assoc_id);
  if (!record) {
    counts.uplink_dropped.add({counters::uplink_drop::unknown_association});
    return -1;
  }
  record->recv_count++;

  uint32_t received_ppid = ntohl(info.sinfo_ppid);
  if (received_ppid != record->ppid) {
    Logger::sctp().error("Received data from peer with unsolicited PPID (%d), expecting (%d)",
                         static_cast<int>(received_ppid), static_cast<int>(record->ppid));
    counts.uplink_dropped.add({counters::uplink_drop::refused_ppid});
    return -1;
  }
  if (too_long) {
    Logger::sctp().error("[Assoc_id %d, Socket %d] Dropped a msg of %zu bytes on stream %d: longer than %d bytes",
                         static_cast<int>(info.sinfo_assoc_id), sd, length, info.sinfo_stream, max_message_size);
    counts.uplink_dropped.add({counters::uplink_drop::too_long});
    return -1;
  }

  Logger::sctp().info(
      "****[Assoc_id %d, Socket %d] Received a msg (length %d) from port %d, on stream %d, PPID %d ****",
      static_cast<int>(info.sinfo_assoc_id), sd, static_cast<int>(length), source_port(from),
      info.sinfo_stream, static_cast<int>(received_ppid));

  bstring message = blk2bstr(bytes, static_cast<int32_t>(length));
  if (on_message) on_message(message, shown_id(info.sinfo_assoc_id), info.sinfo_stream, record->in_streams, record->out_streams);
  bdestroy_wrapper(&message);
  return 0;
}

}  // namespace sctp
