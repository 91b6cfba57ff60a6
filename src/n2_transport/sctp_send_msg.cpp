// The downlink's last step: one NGAP message to a gNB on a given association and stream.
// Runs on the HTTP worker threads, concurrently with each other and the receiver thread.
// Never waits for the gNB: a message that finds no room in the stack waits in the
// association's bounded queue, which the receiver thread sends once the socket has room.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "n2_transport/sctp_server.h"
#include "process_frame/logger.h"
#include "utils/dynamic_memory_check.h"
#include "utils/relay_metrics.h"

namespace sctp {

namespace {

// What sctp_sendmsg does (one message, its send information in an SCTP_SNDRCV control
// message, to the association's own peer), but with MSG_NOSIGNAL: a send on an association
// the peer has ended fails with EPIPE instead of raising the broken-pipe signal.
ssize_t send_one_message(int fd, const void* data, std::size_t length, uint32_t ppid_network_order,
                         uint16_t stream) {
  struct iovec iov;
  iov.iov_base = const_cast<void*>(data);
  iov.iov_len = length;

  union {
    struct cmsghdr header;  // aligns the buffer for the control message
    char buffer[CMSG_SPACE(sizeof(struct sctp_sndrcvinfo))];
  } control;
  std::memset(&control, 0, sizeof control);

  struct msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.buffer;
  message.msg_controllen = sizeof control.buffer;

  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
  cmsg->cmsg_level = IPPROTO_SCTP;
  cmsg->cmsg_type = SCTP_SNDRCV;
  cmsg->cmsg_len = CMSG_LEN(sizeof(struct sctp_sndrcvinfo));
  struct sctp_sndrcvinfo info;
  std::memset(&info, 0, sizeof info);
  info.sinfo_stream = stream;
  info.sinfo_flags = 0;       // ordered delivery, no special action
  info.sinfo_ppid = ppid_network_order;
  info.sinfo_timetolive = 0;  // no lifetime limit
  info.sinfo_context = 0;
  std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);

  return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool send_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Errors after which nothing more can be sent on the association.
bool association_is_gone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN;
}

void log_send_failure(int fd, uint16_t stream, uint32_t ppid_network_order, std::size_t length, int err) {
  Logger::sctp().error("[Socket %d] Send stream %u, ppid %u, len %u failed (%s, %d)", fd,
                       static_cast<unsigned>(stream), ppid_network_order, static_cast<unsigned>(length),
                       std::strerror(err), err);
}

}  // namespace

int sctp_server::sctp_send_msg(uint32_t assoc_id, uint16_t stream, tagbstring** payload) {
  // Copies taken under the lock keep the record and its socket alive through the send,
  // without holding the lock while the send may wait for room in the stack's buffer.
  association_ptr record;
  std::shared_ptr<association_socket> socket;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(associations_mutex);
    record = find_record_locked(assoc_id);
    if (record) {
      fd = record->sock_fd;
      socket = record->socket;
    }
  }
  if (!record) {
    Logger::sctp().error("This assoc id (%d) has not been fount in list", static_cast<int>(assoc_id));
    relay_metrics.downlink_failed.add({counters::downlink_failure::unknown_association});
    return -1;
  }
  if (fd == -1 || !socket) {
    Logger::sctp().error("The socket is invalid may be closed (assoc id %d)", static_cast<int>(assoc_id));
    relay_metrics.downlink_failed.add({counters::downlink_failure::association_ended});
    return -1;
  }

  const tagbstring* message = payload != nullptr ? *payload : nullptr;
  int32_t length = bstr_length(message);
  const uint8_t* bytes = (message != nullptr && message->length >= 0) ? bstr_data(message) : nullptr;
  Logger::sctp().debug("[Socket %d, Assoc ID %d] Sending buffer %p of %d bytes on stream %d with ppid %d", fd,
                       static_cast<int>(assoc_id), static_cast<const void*>(bytes), length, stream,
                       static_cast<int>(record->ppid));

  uint32_t ppid_network_order = htonl(record->ppid);
  {
    std::unique_lock<std::mutex> lock(socket->send_mutex);
    if (!socket->outbound.empty() || socket->ended) {
      return queue_or_refuse(*socket, record, stream, ppid_network_order, bytes, length, payload);
    }
    if (send_one_message(socket->fd, bytes, static_cast<std::size_t>(length), ppid_network_order, stream) < 0) {
      int err = errno;
      if (send_would_block(err)) {
        return queue_or_refuse(*socket, record, stream, ppid_network_order, bytes, length, payload);
      }
      lock.unlock();
      log_send_failure(fd, stream, ppid_network_order, static_cast<std::size_t>(length), err);
      if (payload != nullptr) bdestroy_wrapper(payload);
      relay_metrics.downlink_failed.add({counters::downlink_failure::send_error});
      return -1;
    }
  }
  Logger::sctp().debug("Successfully sent %d bytes on stream %d", length, stream);
  record->sent_count++;
  relay_metrics.downlink_sent.add();
  return 0;
}

// With socket.send_mutex held. Queues a copy of the message behind what already waits, or
// refuses it when the queue is full (the byte string is then destroyed, as on a failed send).
int sctp_server::queue_or_refuse(association_socket& socket, const association_ptr& record, uint16_t stream,
                                 uint32_t ppid_network_order, const uint8_t* bytes, int32_t length,
                                 tagbstring** payload) {
  if (socket.ended) {
    Logger::sctp().error("The socket is invalid may be closed (assoc id %d)", static_cast<int>(record->assoc_id));
    relay_metrics.downlink_failed.add({counters::downlink_failure::association_ended});
    return -1;
  }
  const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
  const std::size_t cost = size + outbound_message_overhead;
  bool room = socket.outbound_cost + cost <= max_outbound_queue;
  std::size_t total = outbound_total.load();
  while (room) {
    if (total + cost > max_outbound_total) {
      room = false;
    } else if (outbound_total.compare_exchange_weak(total, total + cost)) {
      break;
    }
  }
  if (!room) {
    dropped.downlink_queue_full.fetch_add(1, std::memory_order_relaxed);
    relay_metrics.downlink_failed.add({counters::downlink_failure::queue_full});
    Logger::sctp().error(
        "[Socket %d, Assoc ID %d] Downlink queue full (%zu bytes waiting, %zu in all queues): dropped a msg of %d "
        "bytes on stream %d",
        socket.fd, static_cast<int>(record->assoc_id), socket.outbound_cost, outbound_total.load(), length, stream);
    if (payload != nullptr) bdestroy_wrapper(payload);
    return -1;
  }
  queued_message message;
  if (bytes != nullptr) message.bytes.assign(bytes, bytes + size);
  message.stream = stream;
  message.ppid_network_order = ppid_network_order;
  message.record = record;
  socket.outbound.push_back(std::move(message));
  socket.outbound_cost += cost;
  socket.outbound_waiting = true;
  Logger::sctp().debug("Queued %d bytes on stream %d until the gNB has room (%zu messages waiting)", length, stream,
                       socket.outbound.size());
  wake_receiver();
  return 0;
}

void sctp_server::count_queued_unsent(std::size_t messages) {
  dropped.downlink_queued_unsent.fetch_add(messages, std::memory_order_relaxed);
  relay_metrics.downlink_failed.add({counters::downlink_failure::queued_unsent}, messages);
}

bool sctp_server::send_queued(association_socket& socket) {
  std::lock_guard<std::mutex> lock(socket.send_mutex);
  bool progress = socket.outbound.empty();
  while (!socket.outbound.empty()) {
    queued_message& message = socket.outbound.front();
    const std::size_t size = message.bytes.size();
    const uint8_t* bytes = size > 0 ? message.bytes.data() : nullptr;
    bool gone = false;
    if (send_one_message(socket.fd, bytes, size, message.ppid_network_order, message.stream) < 0) {
      int err = errno;
      if (send_would_block(err)) break;
      log_send_failure(socket.fd, message.stream, message.ppid_network_order, size, err);
      count_queued_unsent(1);
      gone = association_is_gone(err);
    } else {
      Logger::sctp().debug("Successfully sent %d bytes on stream %d", static_cast<int>(size), message.stream);
      if (association_ptr record = message.record.lock()) record->sent_count++;
      relay_metrics.downlink_sent.add();
    }
    const std::size_t cost = size + outbound_message_overhead;
    socket.outbound_cost -= cost;
    outbound_total -= cost;
    socket.outbound.pop_front();
    progress = true;
    if (gone && !socket.outbound.empty()) {
      Logger::sctp().error("[Socket %d] Association gone: dropped %zu queued downlink msgs", socket.fd,
                           socket.outbound.size());
      count_queued_unsent(socket.outbound.size());
      outbound_total -= socket.outbound_cost;
      socket.outbound_cost = 0;
      socket.outbound.clear();
    }
  }
  socket.outbound_waiting = !socket.outbound.empty();
  return progress;
}

void sctp_server::note_send_outcome(int sd, watched_socket& entry, bool progress) {
  if (progress) {
    entry.send_pause = std::chrono::milliseconds(0);
    return;
  }
  if (entry.send_pause.count() == 0) {
    Logger::sctp().warn("[Socket %d] The stack reports room but takes no downlink msg: asking again in %lld to %lld ms",
                        sd, static_cast<long long>(send_retry_first.count()),
                        static_cast<long long>(send_retry_longest.count()));
  }
  entry.send_pause = std::min<std::chrono::milliseconds>(
      send_retry_longest, entry.send_pause.count() == 0 ? send_retry_first : 2 * entry.send_pause);
  entry.send_retry_at = std::chrono::steady_clock::now() + entry.send_pause;
}

void sctp_server::drop_queued(association_socket& socket, uint32_t assoc_id) {
  std::lock_guard<std::mutex> lock(socket.send_mutex);
  socket.ended = true;
  socket.outbound_waiting = false;
  if (socket.outbound.empty()) return;
  Logger::sctp().error("[Assoc_id %d, Socket %d] Association ended: dropped %zu queued downlink msgs",
                       static_cast<int>(assoc_id), socket.fd, socket.outbound.size());
  count_queued_unsent(socket.outbound.size());
  outbound_total -= socket.outbound_cost;
  socket.outbound_cost = 0;
  socket.outbound.clear();
}

}  // namespace sctp
