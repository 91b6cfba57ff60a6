#pragma once
// What the SCTP server keeps about one association: its record, and the socket that its
// records share with the receiver loop.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "n2_transport/downlink_queue.h"

namespace sctp {

// Owns one association socket: the descriptor is closed when the last holder lets go, so a
// send in progress on a worker thread never finds its descriptor reused by another gNB.
// Also carries what every thread shares about the socket: its downlink queue and whether its
// reads are paused.
struct association_socket {
  explicit association_socket(int fd) : fd(fd) {}
  ~association_socket();
  association_socket(const association_socket&) = delete;
  association_socket& operator=(const association_socket&) = delete;
  const int fd;

  downlink_queue queue;
  std::atomic<bool> reads_paused{false};  // see sctp_server::pause_reads
};

struct sctp_association_s {
  std::atomic<int32_t> sock_fd{0};    // the association's own socket; -1 once it has ended
  uint32_t ppid = 0;                  // expected on receive and used on send: always 60
  uint16_t in_streams = 0;            // inbound streams, from SCTP_COMM_UP
  uint16_t out_streams = 0;           // outbound streams, from SCTP_COMM_UP
  uint32_t assoc_id = 0;              // SCTP association id: the key of every lookup
  std::atomic<uint32_t> recv_count{0};  // data messages read, counted before the PPID test
  std::atomic<uint32_t> sent_count{0};  // messages sent successfully
  struct sockaddr* peer_addr_list = nullptr;  // copy of the peer list, right-sized; owned here (free)
  int32_t peer_addr_count = 0;        // entries in peer_addr_list
  std::shared_ptr<association_socket> socket;  // holds sock_fd open; none once ended (guarded by the table's lock)

  sctp_association_s() = default;
  ~sctp_association_s();
  sctp_association_s(const sctp_association_s&) = delete;
  sctp_association_s& operator=(const sctp_association_s&) = delete;
};

using association_ptr = std::shared_ptr<sctp_association_s>;

}  // namespace sctp
