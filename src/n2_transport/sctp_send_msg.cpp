// The downlink's last step: one NGAP message to a gNB on a given association and stream.
// Runs on the HTTP worker threads, concurrently with each other and the receiver thread.
// Never waits for the gNB: a message that finds no room in the stack waits in the
// association's bounded queue (downlink_queue), which the receiver thread sends once the
// socket has room.

#include <arpa/inet.h>

#include "n2_transport/sctp_server.h"
#include "process_frame/logger.h"
#include "utils/dynamic_memory_check.h"

namespace sctp {

int sctp_server::sctp_send_msg(uint32_t assoc_id, uint16_t stream, tagbstring** payload) {
  assoc_id = kernel_id(assoc_id);
  // Copies taken under the table's lock keep the record and its socket alive through the
  // send, without holding the lock while the send runs.
  const association_table::send_target target = table.target_of(assoc_id);
  const association_ptr& record = target.record;
  const int fd = target.fd;
  if (!record) {
    Logger::sctp().error("This assoc id (%d) has not been fount in list", static_cast<int>(assoc_id));
    counts.downlink_failed.add({counters::downlink_failure::unknown_association});
    return -1;
  }
  if (fd == -1 || !target.socket) {
    Logger::sctp().error("The socket is invalid may be closed (assoc id %d)", static_cast<int>(assoc_id));
    counts.downlink_failed.add({counters::downlink_failure::association_ended});
    return -1;
  }

  const tagbstring* message = payload != nullptr ? *payload : nullptr;
  int32_t length = bstr_length(message);
  const uint8_t* bytes = (message != nullptr && message->length >= 0) ? bstr_data(message) : nullptr;
  Logger::sctp().debug("[Socket %d, Assoc ID %d] Sending buffer %p of %d bytes on stream %d with ppid %d", fd,
                       static_cast<int>(assoc_id), static_cast<const void*>(bytes), length, stream,
                       static_cast<int>(record->ppid));

  const uint32_t ppid_network_order = htonl(record->ppid);
  int error = 0;
  association_socket& socket = *target.socket;
  switch (socket.queue.send(socket.fd, record, stream, ppid_network_order, bytes, length, payload, budget, error)) {
    case send_outcome::queued:
      note_interest_changed(socket.fd);
      return 0;
    case send_outcome::refused:
      return -1;
    case send_outcome::failed:
      log_send_failure(fd, stream, ppid_network_order, static_cast<std::size_t>(length), error);
      if (payload != nullptr) bdestroy_wrapper(payload);
      counts.downlink_failed.add({counters::downlink_failure::send_error});
      return -1;
    case send_outcome::sent:
      break;
  }
  Logger::sctp().debug("Successfully sent %d bytes on stream %d", length, stream);
  record->sent_count++;
  counts.downlink_sent.add();
  return 0;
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

}  // namespace sctp
