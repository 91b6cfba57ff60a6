#pragma once
// The SCTP association server of the N2 side: one listening one-to-one socket, one socket per
// gNB association, all read by a single receiver thread that hands each NGAP message to the
// uplink. HTTP worker threads send downlink messages through sctp_send_msg.
//
// Three pieces: the association table (association_table, found by hash), each
// association's downlink queue (downlink_queue), and the receiver loop here, on epoll
// (receiver_poll), which registers each socket once and changes its interest only when it
// changes.
//
// Threads: the receiver thread alone accepts, reads, creates records and ends associations;
// any thread may look records up and send. The table's lock guards the records and each
// record's `socket` holder; it is never held across a send or a read. Association sockets
// are non-blocking: a read never waits for the rest of a message (pieces are reassembled
// across passes of the loop) and a send that finds no room is queued on the association and
// sent by the receiver thread once the socket has room, so no caller ever waits for a gNB.

#include <netinet/in.h>
#include <netinet/sctp.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "n2_transport/association_numbering.h"
#include "n2_transport/association_record.h"
#include "n2_transport/association_source_check.h"
#include "n2_transport/association_table.h"
#include "n2_transport/bstrlib.h"
#include "n2_transport/downlink_queue.h"
#include "n2_transport/downlink_sender.h"
#include "n2_transport/sctp_endpoint_setup.h"
#include "n2_transport/message_reassembly.h"
#include "n2_transport/receiver_poll.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace sctp {

constexpr uint32_t ngap_ppid = 60;
constexpr int receive_buffer_size = 10240;   // the largest piece of a message read at once
constexpr int max_message_size = 65536;      // a longer message is dropped, never split
constexpr std::size_t max_ended_records = 256;  // ended associations kept for send refusals
constexpr int accept_retry_delay_ms = 500;   // listener rest after running out of descriptors
// Pieces read from one socket in one pass: a whole message of the longest size, and no more,
// so that a peer that sends without pause cannot keep the receiver from the others.
constexpr int max_pieces_per_pass = max_message_size / receive_buffer_size + 2;
// A partly read message whose next piece has not come for this long is dropped. Well above
// the stack's retransmission times on a lossy path (1 s at least, doubling), well below the
// minutes a dead peer's association takes to time out.
constexpr auto piece_timeout = std::chrono::milliseconds(10000);
// Memory that partly read messages of all associations may hold together (256 of the
// longest).
constexpr std::size_t max_reassembly_memory = 256 * static_cast<std::size_t>(max_message_size);
// A socket that reports room but refuses every send is not asked for room again for a while,
// doubling from the first pause up to the longest. The stack does this when its memory for
// all SCTP sockets (or the process's memory group) is used up: it shrinks the socket's send
// buffer yet still reports it writable, and a loop that trusted it would spin.
constexpr auto send_retry_first = std::chrono::milliseconds(1);
constexpr auto send_retry_longest = std::chrono::milliseconds(200);

// The backlog the listener asks for: the kernel's largest, net.core.somaxconn (SOMAXCONN when
// it cannot be read).
int storm_listen_backlog();

// Takes each NGAP message read from a gNB, on the receiver thread, one at a time: the next
// message is read once the handler returns. The message is only lent for the call (the
// server releases it afterwards); the streams are the association's, from SCTP_COMM_UP.
using message_handler = std::function<void(tagbstring* message, uint32_t assoc_id, uint16_t stream,
                                           uint16_t in_streams, uint16_t out_streams)>;

class sctp_server : public downlink_sender {
 public:
  // `counts`: the N2 transport's counter set, shared with the table's queues; outlives the server.
  // One dotted IPv4 address; null (or text that is not one) binds every address.
  sctp_server(const char* address, uint16_t port, n2_counters& counts);
  // Bound to every address of `settings` on one socket, with its SCTP settings.
  sctp_server(const listen_settings& settings, n2_counters& counts);
  // Stops and joins the receiver thread, closes every socket and releases every record.
  ~sctp_server() override;

  int create_socket(const listen_settings& settings);  // 0 done, -1 failed
  // Starts the receiver thread, which hands every message to `handler`; does not when the
  // listening socket could not be set up.
  void start_receive(sctp_server* server, message_handler handler);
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

  // Any thread: the oldest record with that id, or none. The record stays valid as long as
  // the returned pointer is held.
  association_ptr sctp_is_assoc_in_list(uint32_t assoc_id);

  // Any thread. 0 when handed to the stack, -1 otherwise. On a failed send call the byte
  // string is destroyed and *payload set to none; otherwise it stays the caller's.
  int sctp_send_msg(uint32_t assoc_id, uint16_t stream, tagbstring** payload);
  int send_downlink(uint32_t assoc_id, uint16_t stream, tagbstring** payload) override {
    return sctp_send_msg(assoc_id, stream, payload);
  }

  // Called on the receiver thread with the id of each association that ends; set before
  // start_receive.
  void set_association_end_handler(std::function<void(uint32_t assoc_id)> handler) {
    on_association_end = std::move(handler);
  }

  // Set before start_receive; none: every source may open an association. Outlives the server.
  void set_source_check(association_source_check* check) { source_check = check; }
  // The ids the layers above see: set before start_receive; outlives the server. Without it
  // they are the kernel's own.
  void set_numbering(association_numbering* numbering) { ids = numbering; }

  // Any thread: a copy of the record list, oldest first (for inspection and tests).
  std::vector<association_ptr> association_records();

  // Any thread; never waits for the receiver. Back-pressure for whoever takes the uplink
  // messages: while an association's reads are paused, the receiver thread reads nothing
  // from its socket (messages wait in the stack, whose window then closes towards the gNB),
  // and a partly read message does not time out. Resuming makes the receiver read it again
  // from its next pass, with the wait for a message's next piece started afresh. A flag, not
  // a count: one resume undoes any number of pauses. Both may be called from the message
  // handler itself. Once pause_reads has returned, no new read of that socket begins (a
  // message being handed on at that moment completes). false when no live association has
  // that id. An association that ends while paused is noticed once its reads resume.
  bool pause_reads(uint32_t assoc_id);
  bool resume_reads(uint32_t assoc_id);

  // Any thread; never blocks. Makes the receiver thread run a pass of its loop soon, to look
  // again at what other threads changed (paused reads, downlink queues). Wake-ups made before
  // the receiver gets to them are merged into one pass.
  void wake_receiver();

  // Drops made by the bounds of the read and send paths (relaxed counts, any thread).
  struct drop_counts {
    std::atomic<uint64_t> partial_timed_out{0};     // partly read messages whose piece was overdue
    std::atomic<uint64_t> reassembly_no_room{0};    // messages the shared reassembly memory could not hold
    std::atomic<uint64_t> downlink_queue_full{0};   // downlinks refused because their queue was full
    std::atomic<uint64_t> downlink_queued_unsent{0};  // queued downlinks never sent (failed, or the association ended)
  };
  const drop_counts& drops() const { return dropped; }


  // Test hooks, for the association benchmark and the loop's tests without a kernel SCTP
  // stack; none with the receiver thread running. TEST_watch_association watches `fd` as an
  // accepted association socket and records it as association `assoc_id` come up;
  // TEST_receive_pass runs one pass of the receiver loop (false: the loop would end).
  void TEST_watch_association(int fd, uint32_t assoc_id, uint16_t streams);
  bool TEST_receive_pass();
  // The receiver's own steps, called as the loop would.
  association_ptr TEST_add_new_association(int sd, uint32_t ppid, struct sctp_assoc_change* change) {
    return add_new_association(sd, ppid, change);
  }
  int TEST_handle_assoc_change(int sd, uint32_t ppid, struct sctp_assoc_change* change) {
    return handle_assoc_change(sd, ppid, change);
  }
  void TEST_end_association_socket(int sd) { end_association_socket(sd); }
  int TEST_handle_notification(int sd, const uint8_t* bytes, std::size_t length) {
    return handle_notification(sd, ngap_ppid, bytes, length);
  }

 private:
  // The receiver loop's steps: only the loop (and the destructor once it has joined the
  // thread) calls them.
  static void* sctp_receiver_thread(void* arg);
  // Receiver thread. 0 handled, -1 refused or failed, 1 the association has ended and its
  // socket must not be watched any more.
  int sctp_read_from_socket(int sd, uint32_t ppid);
  int handle_assoc_change(int sd, uint32_t ppid, struct sctp_assoc_change* change);
  association_ptr add_new_association(int sd, uint32_t ppid, struct sctp_assoc_change* change);
  int sctp_handle_com_down(uint32_t assoc_id);
  int sctp_handle_reset(uint32_t assoc_id);
  int sctp_get_peeraddresses(int sd, struct sockaddr** list, int* count);
  int sctp_get_localaddresses(int sd, struct sockaddr** list, int* count);
  // Receiver thread: the association on socket `sd` has ended. Its records are marked
  // (sock_fd -1) and the socket is closed as soon as no send uses it any more; a socket
  // that never had a record is closed at once. Only the newest ended records are kept.
  void end_association_socket(int sd);

  // What the receiver thread keeps about one watched association socket.
  struct watched_socket {
    watched_socket(std::shared_ptr<association_socket> socket, reassembly_budget& budget)
        : socket(std::move(socket)), reassembly({max_message_size, piece_timeout}, budget) {}
    std::shared_ptr<association_socket> socket;  // shared with the socket's records
    message_reassembly reassembly;               // the message being read in pieces
    struct sockaddr_in6 from{};                  // source of its first piece
    struct sctp_sndrcvinfo info{};               // receive information of its first piece
    bool paused = false;                         // reads were paused at the last pass
    std::chrono::milliseconds send_pause{0};     // room refused after the socket reported it
    std::chrono::steady_clock::time_point send_retry_at{};  // room not asked for before
    bool has_timer = false;                      // `timer` is its entry in `timers`
    std::multimap<reassembly_clock::time_point, int>::iterator timer;
  };

  void receive_loop();
  bool receive_pass();  // false: the loop ends
  // Registers the wake-up and the listener; false when the epoll set could not be made.
  bool ensure_poll_set();
  // What `fd` is watched for, and when its next deadline is (a partial message's next piece,
  // the end of a send pause), from its state now.
  void update_interest(int fd, watched_socket& entry, reassembly_clock::time_point now);
  // Sockets whose pause or downlink queue other threads changed since the last pass.
  void refresh_changed(reassembly_clock::time_point now);
  int next_timeout_ms(reassembly_clock::time_point now) const;
  void expire_due(reassembly_clock::time_point now);
  // Any thread: `fd`'s interest must be looked at again; wakes the receiver.
  void note_interest_changed(int fd);
  bool accept_association();
  int handle_notification(int sd, uint32_t ppid, const uint8_t* bytes, std::size_t length);
  void handle_path_change(int sd, const uint8_t* bytes, std::size_t length);
  // The listening socket's subscription and options after its bind; 0 done, -1 failed.
  int subscribe_and_listen();
  int handle_data(int sd, const uint8_t* bytes, std::size_t length, bool too_long,
                  const struct sockaddr_in6& from, const struct sctp_sndrcvinfo& info);
  void log_partial_drop(int sd, const watched_socket& entry, std::size_t length, const char* why);
  void stop_receive();
  void note_setup_failure(const char* step, int err);
  // Receiver thread: after a drain that found room, or not, when the socket said it had.
  void note_send_outcome(int sd, watched_socket& entry, bool progress);

  int listen_socket = -1;
  bool listening = false;  // the listening socket is bound and listens
  std::string setup_failure_text;  // the failed step of create_socket and the system's error
  pthread_t receive_thread{};
  bool receive_thread_started = false;
  std::atomic<bool> receiving{false};  // the receiver thread is in its loop
  int wake_event = -1;  // eventfd that wakes the receiver thread (wake_receiver, the destructor)
  std::atomic<bool> stopping{false};  // the destructor ends the receiver thread
  message_handler on_message;  // set before the receiver thread starts, read by it only
  n2_counters& counts;
  drop_counts dropped;
  std::atomic<std::size_t> outbound_total{0};  // cost of every queued downlink message
  downlink_budget budget{outbound_total, dropped.downlink_queue_full, dropped.downlink_queued_unsent, counts};

  std::function<void(uint32_t)> on_association_end;  // set before the receiver thread starts
  association_source_check* source_check = nullptr;   // set before the receiver thread starts

  association_table table{max_ended_records};
  association_numbering* ids = nullptr;  // none: the kernel's ids are shown
  // The id the layers above see for a kernel id, and back.
  uint32_t shown_id(uint32_t kernel_id) const { return ids == nullptr ? kernel_id : ids->id_of(kernel_id); }
  uint32_t kernel_id(uint32_t shown) const { return ids == nullptr ? shown : ids->kernel_id_of(shown); }

  // Sockets whose interest other threads changed (pause, resume, a queued downlink).
  annotated_mutex interest_mutex;
  std::vector<int> interest_changed GUARDED_BY(interest_mutex);

  // Receiver thread only (and the destructor once the thread is joined).
  reassembly_budget reassembly_memory{max_reassembly_memory};
  std::map<int, watched_socket> watched;  // association sockets by descriptor, increasing
  receiver_poll poll_set;
  bool poll_set_ready = false;  // the wake-up and the listener are registered
  std::vector<std::pair<int, uint32_t>> ready;  // what one pass found ready
  std::multimap<reassembly_clock::time_point, int> timers;  // each socket's next deadline
  std::vector<int> accepted_in_pass;   // watched from the next pass on
  std::vector<int> ended_in_pass;      // taken out of the watched set after the pass
  bool listener_resting = false;       // descriptors ran out: accept paused for a while
  std::chrono::steady_clock::time_point listener_rest_until{};
};

}  // namespace sctp

extern sctp::sctp_server* sctp_s_38412;
