/*
 * Wraps one SCTP socket from connect to close. open() binds, connects and records the streams
 * granted and the local name; send() and read() then move single messages over that socket, and
 * end() closes it. The later calls rely on the descriptor a successful open() leaves behind. It is
 * blocking at first; once the caller makes it non-blocking, a full send buffer shows as an error
 * number from send() and an empty receive queue as nothing_yet from read(). A message may take
 * several reads, its pieces being kept in the object between them.
 */
#include "gnb_association.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <sys/socket.h>
#include <time.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Steps of the wall clock do not move this clock, so a deadline computed from it stays valid. 2 s
// and 500000000 ns give 2500.
long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Acts on the present socket, so it has to follow open(), which makes a new socket for every
// attempt.
int gnb_association::send_without_delay() {
  int on = 1;
  return setsockopt(socket_fd, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) == 0 ? 0 : errno;
}

// end() sets the descriptor to -1 after closing it, so nothing is closed twice here.
gnb_association::~gnb_association() {
  if (socket_fd >= 0) close(socket_fd);
}

namespace {

// Connects `fd` (left blocking) but gives up at `deadline_ms`: a relay that never answers
// the INIT would otherwise hold the connect for the stack's whole INIT retransmission (minutes).
// 0 when up, ETIMEDOUT at the deadline, else the connect's error.
int connect_until(int fd, const sockaddr_storage& relay, socklen_t relay_length, long deadline_ms) {
  // The flags are put back only on success; after an error the caller closes the socket, so its
  // mode no longer matters.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&relay), relay_length) != 0) err = errno;
  // An interrupted connect carries on in the background just like one in progress, so both are
  // waited for. The time left is computed anew on each pass, so interrupted polls do not lengthen
  // the wait.
  while (err == EINPROGRESS || err == EINTR) {
    const long left = deadline_ms - monotonic_ms();
    if (left <= 0) return ETIMEDOUT;
    struct pollfd watched = {fd, POLLOUT, 0};
    const int ready = poll(&watched, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return errno;
    if (ready <= 0) continue;
    socklen_t length = sizeof err;
    // Writable means decided, not connected. SO_ERROR replaces err with the outcome: 0 when up, or
    // for instance ECONNREFUSED, and either ends the loop.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
  }
  if (err == 0 && fcntl(fd, F_SETFL, flags) != 0) return errno;
  return err;
}

// An IPv4 or IPv6 literal (brackets allowed) as a socket address with `port`; 0 when not one.
socklen_t socket_address_of(std::string text, uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  // IPv6 text such as [::1] loses its brackets here, because inet_pton does not take them.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // The length is that of the family's own structure. open() uses it both for the connect and to
    // pack the local addresses.
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  return 0;
}

}  // namespace

std::string gnb_association::open(const std::string& relay_address, uint16_t relay_port,
                                  const std::string& bind_address, uint16_t out_streams, long deadline_ms,
                                  long attempt_ms) {
  sockaddr_storage relay;
  const socklen_t relay_length = socket_address_of(relay_address, relay_port, relay);
  if (relay_length == 0) return "not an IPv4 or IPv6 address: " + relay_address;
  // Several local addresses, comma-separated, are all bound to the one association.
  std::vector<uint8_t> local_addresses;
  int local_count = 0;
  // One IPv6 address, remote or local, is enough to need an AF_INET6 socket for the whole
  // association.
  bool any_v6 = relay.ss_family == AF_INET6;
  // An empty bind_address skips the loop and leaves the choice to the stack. For "a,b" start runs
  // 0, 2, 4 and stops past the size 3; a trailing comma yields an empty piece, which is refused as
  // no address.
  for (std::size_t start = 0; !bind_address.empty() && start <= bind_address.size();) {
    std::size_t comma = bind_address.find(',', start);
    if (comma == std::string::npos) comma = bind_address.size();
    const std::string one = bind_address.substr(start, comma - start);
    sockaddr_storage local_address;
    const socklen_t length = socket_address_of(one, 0, local_address);
    if (length == 0) return "not an IPv4 or IPv6 address: " + one;
    any_v6 = any_v6 || local_address.ss_family == AF_INET6;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&local_address);
    // sctp_bindx expects the addresses end to end, each at its own family's size, so whole
    // sockaddr_storage objects would be misread.
    local_addresses.insert(local_addresses.end(), bytes, bytes + length);
    ++local_count;
    start = comma + 1;
  }

  for (;;) {
    socket_fd = socket(any_v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_SCTP);
    if (socket_fd < 0) return std::string("socket: ") + std::strerror(errno);
    struct sctp_initmsg init;
    std::memset(&init, 0, sizeof init);
    // Stream counts are negotiated in the INIT exchange, so they have to be set before the
    // connect.
    init.sinit_num_ostreams = out_streams;
    init.sinit_max_instreams = 65535;
    setsockopt(socket_fd, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    struct sctp_event_subscribe events;
    std::memset(&events, 0, sizeof events);
    // Without this event the receive call does not fill in the stream and payload identifier that
    // read() hands out.
    events.sctp_data_io_event = 1;
    events.sctp_association_event = 1;
    events.sctp_shutdown_event = 1;
    setsockopt(socket_fd, IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof events);
    if (local_count > 0 &&
        sctp_bindx(socket_fd, reinterpret_cast<sockaddr*>(local_addresses.data()), local_count, SCTP_BINDX_ADD_ADDR) != 0) {
      return "bind " + bind_address + ": " + std::strerror(errno);
    }
    const int err = connect_until(socket_fd, relay, relay_length, monotonic_ms() + attempt_ms);
    if (err == 0) break;
    close(socket_fd);
    socket_fd = -1;
    const std::string where = "connect " + relay_address + ":" + std::to_string(relay_port) + ": ";
    if (err == ETIMEDOUT) return where + "no answer before the connect time-out";
    // Only a refusal is retried. deadline_ms is checked between attempts, so the last one may run
    // past it by up to attempt_ms.
    if (err != ECONNREFUSED || monotonic_ms() >= deadline_ms) return where + std::strerror(err);
    struct timespec pause = {0, 5 * 1000000L};  // the relay accepts one association per pass
    nanosleep(&pause, nullptr);
  }

  struct sctp_status status;
  std::memset(&status, 0, sizeof status);
  socklen_t length = sizeof status;
  // The counts are what both ends agreed on, which can be fewer than out_streams asked for.
  if (getsockopt(socket_fd, IPPROTO_SCTP, SCTP_STATUS, &status, &length) == 0) {
    id = status.sstat_assoc_id;
    inbound = status.sstat_instrms;
    outbound = status.sstat_outstrms;
  }
  sockaddr_storage me;
  length = sizeof me;
  if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&me), &length) == 0) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (me.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&me);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      local = "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    } else {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&me);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      local = std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
  }
  return "";
}

// The stack carries the payload identifier untouched, so it is put in network order here and
// turned back in read(). Flags of 0 mean ordered delivery within the stream.
int gnb_association::send(const std::string& bytes, uint16_t stream, uint32_t ppid) {
  if (sctp_sendmsg(socket_fd, bytes.data(), bytes.size(), nullptr, 0, htonl(ppid), 0, stream, 0, 0) < 0) {
    return errno;
  }
  return 0;
}

gnb_association::read_result gnb_association::read(std::string& message, uint16_t& stream, uint32_t& ppid,
                                                   std::string& error) {
  // Shared by all associations, which works because its content is moved to pending before the
  // call returns; calls must not overlap between threads.
  static char buffer[65536];
  struct sctp_sndrcvinfo info;
  std::memset(&info, 0, sizeof info);
  int flags = 0;
  int n = sctp_recvmsg(socket_fd, buffer, sizeof buffer, nullptr, nullptr, &info, &flags);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return read_result::nothing_yet;
    error = std::strerror(errno);
    return errno == ECONNRESET || errno == ENOTCONN ? read_result::ended : read_result::failed;
  }
  if (n == 0 && (flags & MSG_NOTIFICATION) == 0) return read_result::ended;
  pending.append(buffer, static_cast<std::size_t>(n));
  // A 100000-byte message cannot fit one read: the first piece is kept and reported as
  // nothing_yet, and the piece with MSG_EOR completes it.
  if ((flags & MSG_EOR) == 0) return read_result::nothing_yet;

  std::string whole;
  whole.swap(pending);
  if (flags & MSG_NOTIFICATION) {
    union sctp_notification note;
    std::memset(&note, 0, sizeof note);
    // Copied into a zeroed union, so a short notification leaves zeros in the fields it lacks, and
    // alignment is no concern.
    std::memcpy(&note, whole.data(), whole.size() < sizeof note ? whole.size() : sizeof note);
    if (note.sn_header.sn_type == SCTP_SHUTDOWN_EVENT) return read_result::ended;
    if (note.sn_header.sn_type == SCTP_ASSOC_CHANGE) {
      uint16_t state = note.sn_assoc_change.sac_state;
      if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        return read_result::ended;
      }
    }
    return read_result::nothing_yet;
  }
  message.swap(whole);
  stream = info.sinfo_stream;
  ppid = ntohl(info.sinfo_ppid);
  return read_result::message;
}

void gnb_association::end(bool abort) {
  if (socket_fd < 0) return;
  if (abort) {
    // Lingering for zero seconds makes close() send an ABORT instead of a SHUTDOWN.
    struct linger hard = {1, 0};
    setsockopt(socket_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else if (shutdown(socket_fd, SHUT_WR) == 0) {
    // Closing with unread messages would make the stack abort the association and drop what is
    // still queued towards the relay. SHUTDOWN delivers everything sent first; what the relay
    // sends meanwhile is read and dropped until the association has ended (at most 5 s).
    drain_until_ended(5000);
  }
  close(socket_fd);
  socket_fd = -1;
}

void gnb_association::drain_until_ended(int timeout_ms) {
  static char buffer[65536];
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Measured from the start, so steady traffic cannot prolong the drain. From 1.9 s to 3.1 s is
    // 2000 - 800 = 1200 ms.
    long left = timeout_ms - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
    if (left <= 0) return;
    struct pollfd watched = {socket_fd, POLLIN, 0};
    int ready = poll(&watched, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    int flags = 0;
    int n = sctp_recvmsg(socket_fd, buffer, sizeof buffer, nullptr, nullptr, nullptr, &flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of file: the association has ended
    if (flags & MSG_NOTIFICATION) {
      union sctp_notification note;
      std::memset(&note, 0, sizeof note);
      std::memcpy(&note, buffer, static_cast<std::size_t>(n) < sizeof note ? static_cast<std::size_t>(n) : sizeof note);
      // A shutdown notification alone does not stop the drain; a change of the association other
      // than coming up does.
      if (note.sn_header.sn_type == SCTP_ASSOC_CHANGE && note.sn_assoc_change.sac_state != SCTP_COMM_UP) return;
    }
  }
}
