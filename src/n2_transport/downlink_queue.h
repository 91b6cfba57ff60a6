#pragma once
// One association's downlink queue: messages that found no room in the stack wait here, in
// order, and are sent by the receiver thread once the socket has room. Bounded per
// association and over all of a server's queues, counted as their bytes plus a fixed cost per
// message, so a gNB that stops reading costs only its own queue.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "n2_transport/bstrlib.h"
#include "n2_transport/n2_counters.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace sctp {

struct sctp_association_s;

constexpr std::size_t max_outbound_queue = 1024 * 1024;
constexpr std::size_t max_outbound_total = 64 * 1024 * 1024;
constexpr std::size_t outbound_message_overhead = 64;

// A downlink message waiting for room on its association.
struct queued_message {
  std::vector<uint8_t> bytes;
  uint16_t stream = 0;
  uint32_t ppid_network_order = 0;
  std::weak_ptr<sctp_association_s> record;  // counts the message once it is sent
};

// What every queue of one server shares: the cost of all their messages and the drop counts.
struct downlink_budget {
  std::atomic<std::size_t>& total;
  std::atomic<uint64_t>& refused_full;   // downlinks refused because their queue was full
  std::atomic<uint64_t>& queued_unsent;  // queued downlinks never sent
  n2_counters& counts;                   // the transport's series
};

// What one send on an association came to.
enum class send_outcome {
  sent,     // handed to the stack
  queued,   // waits for room (the receiver thread must be woken)
  refused,  // the association has ended or the queue is full (logged, counted, payload destroyed)
  failed,   // the stack refused it for good (errno in `error`; the caller logs and counts)
};

// One NGAP message on `fd` with its stream and PPID, never waiting, never raising SIGPIPE.
ssize_t send_one_message(int fd, const void* data, std::size_t length, uint32_t ppid_network_order, uint16_t stream);
void log_send_failure(int fd, uint16_t stream, uint32_t ppid_network_order, std::size_t length, int err);

class downlink_queue {
 public:
  // Any thread. Sends at once when nothing waits, else (or when the stack has no room) queues
  // a copy behind what waits. `error` is set for `failed`.
  send_outcome send(int fd, const std::shared_ptr<sctp_association_s>& record, uint16_t stream,
                    uint32_t ppid_network_order, const uint8_t* bytes, int32_t length, tagbstring** payload,
                    downlink_budget& budget, int& error) LOCKS_EXCLUDED(send_mutex);

  // Receiver thread: sends what waits while the socket has room. false when the first message
  // waiting could not be sent (the stack refused it for lack of room).
  bool drain(int fd, downlink_budget& budget) LOCKS_EXCLUDED(send_mutex);

  // The association has ended: nothing more is queued, and what waits is dropped (logged and
  // counted).
  void close(int fd, uint32_t assoc_id, downlink_budget& budget) LOCKS_EXCLUDED(send_mutex);

  // The queue is not empty (read without the lock).
  bool waiting() const { return outbound_waiting.load(); }

 private:
  send_outcome queue_or_refuse(int fd, const std::shared_ptr<sctp_association_s>& record, uint16_t stream,
                               uint32_t ppid_network_order, const uint8_t* bytes, int32_t length,
                               tagbstring** payload, downlink_budget& budget) EXCLUSIVE_LOCKS_REQUIRED(send_mutex);

  // Orders every send on the socket; guards the queue, its cost and its ended flag.
  annotated_mutex send_mutex;
  std::deque<queued_message> outbound GUARDED_BY(send_mutex);  // sent in this order before any newer message
  std::size_t outbound_cost GUARDED_BY(send_mutex) = 0;        // as counted against the bounds
  bool ended GUARDED_BY(send_mutex) = false;                   // the association is gone
  std::atomic<bool> outbound_waiting{false};
};

}  // namespace sctp
