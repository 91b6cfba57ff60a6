#pragma once
// The SCTP association server of the N2 side: one listening one-to-one socket, one socket per
// gNB association, all read by a single receiver thread that hands each NGAP message to the
// uplink. HTTP worker threads send downlink messages through sctp_send_msg.
//
// Threads: the receiver thread alone accepts, reads, creates records and ends associations;
// any thread may look records up and send. `associations_mutex` guards the list and each
// record's `socket` holder; it is never held across a send or a read.

#include <netinet/in.h>
#include <netinet/sctp.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "n2_transport/bstrlib.h"

namespace sctp {

constexpr uint32_t ngap_ppid = 60;
constexpr int receive_buffer_size = 10240;   // the largest piece of a message read at once
constexpr int max_message_size = 65536;      // a longer message is dropped, never split
constexpr int listen_backlog = 5;
constexpr std::size_t max_ended_records = 256;  // ended associations kept for send refusals
constexpr int accept_retry_delay_ms = 500;   // listener rest after running out of descriptors
constexpr int send_timeout_seconds = 5;      // longest wait of a downlink send for room

// Owns one association socket: the descriptor is closed when the last holder lets go, so a
// send in progress on a worker thread never finds its descriptor reused by another gNB.
struct association_socket {
  explicit association_socket(int fd) : fd(fd) {}
  ~association_socket();
  association_socket(const association_socket&) = delete;
  association_socket& operator=(const association_socket&) = delete;
  const int fd;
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
  std::shared_ptr<association_socket> socket;  // holds sock_fd open; none once ended

  sctp_association_s() = default;
  ~sctp_association_s();
  sctp_association_s(const sctp_association_s&) = delete;
  sctp_association_s& operator=(const sctp_association_s&) = delete;
};

using association_ptr = std::shared_ptr<sctp_association_s>;

// Takes each NGAP message read from a gNB, on the receiver thread, one at a time: the next
// message is read once the handler returns. The message is only lent for the call (the
// server releases it afterwards); the streams are the association's, from SCTP_COMM_UP.
using message_handler = std::function<void(tagbstring* message, uint32_t assoc_id, uint16_t stream,
                                           uint16_t in_streams, uint16_t out_streams)>;

class sctp_server {
 public:
  sctp_server(const char* address, uint16_t port);
  // Stops and joins the receiver thread, closes every socket and releases every record.
  virtual ~sctp_server();

  int create_socket(const char* address, uint16_t port);  // 0 done, -1 failed
  // Starts the receiver thread, which hands every message to `handler`; does not when the
  // listening socket could not be set up.
  void start_receive(sctp_server* server, message_handler handler);
  static void* sctp_receiver_thread(void* arg);
  int getSocket() const { return listen_socket; }
  // The listening socket is bound and listens; when not, what failed, e.g. "bind: Address
  // already in use".
  bool is_listening() const { return listening; }
  // Any thread: the receiver thread is running its loop (it ends only on a broken listener).
  bool is_receiving() const { return receiving; }
  const std::string& setup_failure() const { return setup_failure_text; }
  // SCTP_NODELAY on a socket: set it (false after logging when the stack refuses), read it.
  static bool set_no_delay(int fd);
  static bool has_no_delay(int fd);

  // Receiver thread. 0 handled, -1 refused or failed, 1 the association has ended and its
  // socket must not be watched any more.
  int sctp_read_from_socket(int sd, uint32_t ppid);
  int handle_assoc_change(int sd, uint32_t ppid, struct sctp_assoc_change* change);
  association_ptr add_new_association(int sd, uint32_t ppid, struct sctp_assoc_change* change);
  // Any thread: the oldest record with that id, or none. The record stays valid as long as
  // the returned pointer is held.
  association_ptr sctp_is_assoc_in_list(uint32_t assoc_id);
  int sctp_handle_com_down(uint32_t assoc_id);
  int sctp_handle_reset(uint32_t assoc_id);
  int sctp_get_peeraddresses(int sd, struct sockaddr** list, int* count);
  int sctp_get_localaddresses(int sd, struct sockaddr** list, int* count);

  // Any thread. 0 when handed to the stack, -1 otherwise. On a failed send call the byte
  // string is destroyed and *payload set to none; otherwise it stays the caller's.
  int sctp_send_msg(uint32_t assoc_id, uint16_t stream, tagbstring** payload);

  // Any thread: a copy of the record list, oldest first (for inspection and tests).
  std::vector<association_ptr> association_records();

  // Receiver thread: the association on socket `sd` has ended. Its records are marked
  // (sock_fd -1) and the socket is closed as soon as no send uses it any more; a socket
  // that never had a record is closed at once. Only the newest ended records are kept.
  void end_association_socket(int sd);

 private:
  void receive_loop();
  bool accept_association();
  int read_rest_of_message(int sd, int& flags, bool& too_long);
  int handle_notification(int sd, uint32_t ppid, const uint8_t* bytes, std::size_t length);
  int handle_data(int sd, const uint8_t* bytes, std::size_t length, bool too_long,
                  const struct sockaddr_in6& from, const struct sctp_sndrcvinfo& info);
  association_ptr find_record_locked(uint32_t assoc_id);
  void forget_oldest_ended_records_locked();
  void watch(int fd);
  void stop_receive();
  void note_setup_failure(const char* step, int err);

  int listen_socket = -1;
  bool listening = false;  // the listening socket is bound and listens
  std::string setup_failure_text;  // the failed step of create_socket and the system's error
  pthread_t receive_thread{};
  bool receive_thread_started = false;
  std::atomic<bool> receiving{false};  // the receiver thread is in its loop
  int stop_event = -1;  // eventfd that wakes the receiver thread to end it (destructor only)
  message_handler on_message;  // set before the receiver thread starts, read by it only

  std::mutex associations_mutex;
  std::list<association_ptr> associations;  // oldest first, guarded by associations_mutex

  // Receiver thread only (and the destructor once the thread is joined).
  std::vector<struct pollfd> watched;  // listener and association sockets, increasing fd
  std::vector<int> accepted_in_pass;   // watched from the next pass on
  std::vector<int> ended_in_pass;      // taken out of the watched set after the pass
  bool listener_resting = false;       // descriptors ran out: accept paused for a while
  std::chrono::steady_clock::time_point listener_rest_until{};
  std::vector<uint8_t> message_buffer;  // the message being read, at most max_message_size
  std::size_t dropped_size = 0;         // bytes of the over-long message being dropped
};

}  // namespace sctp

extern sctp::sctp_server* sctp_s_38412;
