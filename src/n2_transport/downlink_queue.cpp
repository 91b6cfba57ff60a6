// The downlink queue of one association, and the one-message send that it and the direct
// send path share. Runs on the HTTP worker threads (send) and the receiver thread (drain).

#include "n2_transport/downlink_queue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "n2_transport/association_record.h"
#include "process_frame/logger.h"
#include "utils/dynamic_memory_check.h"

namespace sctp {

namespace {

bool send_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Errors after which nothing more can be sent on the association.
bool association_is_gone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN;
}

void count_queued_unsent(downlink_budget& budget, std::size_t messages) {
  budget.queued_unsent.fetch_add(messages, std::memory_order_relaxed);
  budget.counts.downlink_failed.add({counters::downlink_failure::queued_unsent}, messages);
}

}  // namespace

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

void log_send_failure(int fd, uint16_t stream, uint32_t ppid_network_order, std::size_t length, int err) {
  Logger::sctp().error("[Socket %d] Send stream %u, ppid %u, len %u failed (%s, %d)", fd,
                       static_cast<unsigned>(stream), ppid_network_order, static_cast<unsigned>(length),
                       std::strerror(err), err);
}

send_outcome downlink_queue::send(int fd, const association_ptr& record, uint16_t stream, uint32_t ppid_network_order,
                                  const uint8_t* bytes, int32_t length, tagbstring** payload, downlink_budget& budget,
                                  int& error) {
  mutex_lock lock(send_mutex);
  if (!outbound.empty() || ended) {
    return queue_or_refuse(fd, record, stream, ppid_network_order, bytes, length, payload, budget);
  }
  if (send_one_message(fd, bytes, static_cast<std::size_t>(length), ppid_network_order, stream) < 0) {
    error = errno;
    if (send_would_block(error)) {
      return queue_or_refuse(fd, record, stream, ppid_network_order, bytes, length, payload, budget);
    }
    return send_outcome::failed;
  }
  return send_outcome::sent;
}

// Queues a copy of the message behind what already waits, or refuses it when the queue is
// full (the byte string is then destroyed, as on a failed send).
send_outcome downlink_queue::queue_or_refuse(int fd, const association_ptr& record, uint16_t stream,
                                             uint32_t ppid_network_order, const uint8_t* bytes, int32_t length,
                                             tagbstring** payload, downlink_budget& budget) {
  if (ended) {
    Logger::sctp().error("The socket is invalid may be closed (assoc id %d)", static_cast<int>(record->assoc_id));
    budget.counts.downlink_failed.add({counters::downlink_failure::association_ended});
    return send_outcome::refused;
  }
  const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
  const std::size_t cost = size + outbound_message_overhead;
  bool room = outbound_cost + cost <= max_outbound_queue;
  std::size_t total = budget.total.load();
  while (room) {
    if (total + cost > max_outbound_total) {
      room = false;
    } else if (budget.total.compare_exchange_weak(total, total + cost)) {
      break;
    }
  }
  if (!room) {
    budget.refused_full.fetch_add(1, std::memory_order_relaxed);
    budget.counts.downlink_failed.add({counters::downlink_failure::queue_full});
    Logger::sctp().error(
        "[Socket %d, Assoc ID %d] Downlink queue full (%zu bytes waiting, %zu in all queues): dropped a msg of %d "
        "bytes on stream %d",
        fd, static_cast<int>(record->assoc_id), outbound_cost, budget.total.load(), length, stream);
    if (payload != nullptr) bdestroy_wrapper(payload);
    return send_outcome::refused;
  }
  queued_message message;
  if (bytes != nullptr) message.bytes.assign(bytes, bytes + size);
  message.stream = stream;
  message.ppid_network_order = ppid_network_order;
  message.record = record;
  outbound.push_back(std::move(message));
  outbound_cost += cost;
  outbound_waiting = true;
  Logger::sctp().debug("Queued %d bytes on stream %d until the gNB has room (%zu messages waiting)", length, stream,
                       outbound.size());
  return send_outcome::queued;
}

bool downlink_queue::drain(int fd, downlink_budget& budget) {
  mutex_lock lock(send_mutex);
  bool progress = outbound.empty();
  while (!outbound.empty()) {
    queued_message& message = outbound.front();
    const std::size_t size = message.bytes.size();
    const uint8_t* bytes = size > 0 ? message.bytes.data() : nullptr;
    bool gone = false;
    if (send_one_message(fd, bytes, size, message.ppid_network_order, message.stream) < 0) {
      int err = errno;
      if (send_would_block(err)) break;
      log_send_failure(fd, message.stream, message.ppid_network_order, size, err);
      count_queued_unsent(budget, 1);
      gone = association_is_gone(err);
    } else {
      Logger::sctp().debug("Successfully sent %d bytes on stream %d", static_cast<int>(size), message.stream);
      if (association_ptr record = message.record.lock()) record->sent_count++;
      budget.counts.downlink_sent.add();
    }
    const std::size_t cost = size + outbound_message_overhead;
    outbound_cost -= cost;
    budget.total -= cost;
    outbound.pop_front();
    progress = true;
    if (gone && !outbound.empty()) {
      Logger::sctp().error("[Socket %d] Association gone: dropped %zu queued downlink msgs", fd, outbound.size());
      count_queued_unsent(budget, outbound.size());
      budget.total -= outbound_cost;
      outbound_cost = 0;
      outbound.clear();
    }
  }
  outbound_waiting = !outbound.empty();
  return progress;
}

void downlink_queue::close(int fd, uint32_t assoc_id, downlink_budget& budget) {
  mutex_lock lock(send_mutex);
  ended = true;
  outbound_waiting = false;
  if (outbound.empty()) return;
  Logger::sctp().error("[Assoc_id %d, Socket %d] Association ended: dropped %zu queued downlink msgs",
                       static_cast<int>(assoc_id), fd, outbound.size());
  count_queued_unsent(budget, outbound.size());
  budget.total -= outbound_cost;
  outbound_cost = 0;
  outbound.clear();
}

}  // namespace sctp
