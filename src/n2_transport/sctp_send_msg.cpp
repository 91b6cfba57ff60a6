// The downlink's last step: one NGAP message to a gNB on a given association and stream.
// Runs on the HTTP worker threads, concurrently with each other and the receiver thread.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

  return sendmsg(fd, &message, MSG_NOSIGNAL);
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
  if (send_one_message(socket->fd, bytes, static_cast<std::size_t>(length), ppid_network_order, stream) < 0) {
    int err = errno;
    Logger::sctp().error("[Socket %d] Send stream %u, ppid %u, len %u failed (%s, %d)", fd,
                         static_cast<unsigned>(stream), ppid_network_order, static_cast<unsigned>(length),
                         std::strerror(err), err);
    if (payload != nullptr) bdestroy_wrapper(payload);
    relay_metrics.downlink_failed.add({counters::downlink_failure::send_error});
    return -1;
  }
  Logger::sctp().debug("Successfully sent %d bytes on stream %d", length, stream);
  record->sent_count++;
  relay_metrics.downlink_sent.add();
  return 0;
}

}  // namespace sctp
