#pragma once
// The pipelined uplink. The SCTP receiver thread prepares each message (with every line the
// synchronous uplink writes before its exchange) and hands it over; one thread of the engine's
// own drives every exchange through one libcurl multi handle, on kept-alive HTTP/1.1
// connections or on one multiplexed cleartext HTTP/2 connection per AMF.
//
// Late choice: a message gets its AMF only when an exchange can start, that is when an AMF
// that the picker accepts (not ejected) has a free connection (HTTP/1.1) or stream (HTTP/2).
// Until then it belongs to no AMF, so a silent AMF holds at most the exchanges it may have at
// once, and a list change or an ejection never strands a waiting message.
// Order: a message is sent only once the previous message of its order queue (its association
// and stream; with UE routing, its UE) has been answered or has failed; queues go on
// independently of each other.
// Room: at most queue_limit messages of one association are held. When it is reached, the
// association's reads are paused, and resumed once no more than half the limit is left.
// Failures: an exchange that sent nothing (refused, never connected, a connection that failed
// before the request went out, or one the AMF turned away unprocessed) goes back to the picker,
// which may give another AMF (not one that refused or turned it away); one that
// failed after its request went out is never resent.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "n2_transport/bstrlib.h"
#include "relay/amf_picker.h"
#include "relay/curl_socket_loop.h"
#include "relay/plugin_app.h"
#include "relay/uplink_exchange.h"

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace amf_application {

// Pauses and resumes the reads of one association. Called with the engine's room lock held
// (pause on the receiver thread, resume on the uplink thread), so neither may call back into
// the engine.
struct association_reads {
  std::function<void(uint32_t assoc_id)> pause;
  std::function<void(uint32_t assoc_id)> resume;
};

struct pipelined_settings {
  bool http2 = false;
  uint32_t connections_per_amf = 8;  // HTTP/1.1: exchanges at once per AMF, one per connection
  uint32_t streams_per_amf = 100;    // HTTP/2: exchanges at once on the connection to an AMF
  uint32_t queue_limit = 4096;       // messages held per association before its reads pause
  uint16_t amf_port = amf_uplink_port;
  long exchange_timeout_ms = amf_uplink_timeout_ms;
  // Exchanges at once with an AMF that has not answered yet, or failed since: enough for the
  // failures that eject it to come in one time-out, few for a silent one to hold.
  uint32_t unproven_limit = 3;
};

class pipelined_uplink {
 public:
  using clock = std::chrono::steady_clock;

  pipelined_uplink(const pipelined_settings& settings, const uplink_links& links, amf_picker& picker,
                   association_reads reads, outcome_listener outcomes = {});
  // Stops the uplink thread; messages still held are dropped. The relay itself never calls it.
  ~pipelined_uplink();
  pipelined_uplink(const pipelined_uplink&) = delete;
  pipelined_uplink& operator=(const pipelined_uplink&) = delete;

  // Starts the uplink thread: 0, or -1 after logging why not.
  int start();

  // The receiver thread's handler: prepares the message and queues it. `message` is only read.
  void handle_receive(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t in_streams,
                      uint16_t out_streams);

  // Any thread: something a waiting message may wait for has changed (an AMF answered a
  // replayed NG Setup): the waiting messages are asked about again.
  void wake();

  // Any thread, once, as the process ends: the uplink thread goes no further (so this is its
  // last line), and the messages still held are counted in a line of their own. They are not
  // forwarded: the waiting ones are lost, and the AMFs may or may not have taken the sent ones.
  void log_held_at_exit();
  // Any thread, once, as the process ends: the uplink thread goes no further. Returns once its
  // current pass (and any line of it) is over.
  void halt();
  // The exit line that counts the messages held, not forwarded.
  static void log_held(long long waiting_now, long long in_flight_now);

  // Any thread: messages held, waiting for their turn and sent without an answer yet.
  int64_t held() const { return held_count.load(std::memory_order_relaxed); }
  int64_t waiting() const { return held() - in_flight(); }
  int64_t in_flight() const { return in_flight_count.load(std::memory_order_relaxed); }
  // Any thread: how long the oldest held message (the first handed over of those held) has
  // been held, in seconds (0 when none), by its time stamp (the wall clock, which the receiver
  // reads for it anyway).
  double oldest_held_seconds();

 private:
  // One message from its hand-over to its outcome.
  struct message {
    uplink_route route;           // its bytes point into `bytes`
    std::vector<uint8_t> bytes;   // the NGAP message, for a choice made later
    order_key key;
    int64_t read_at = 0;          // its time stamp: microseconds since the epoch
    // Its neighbours among the held messages in hand-over order; under inbox_mutex.
    message* handed_before = nullptr;
    message* handed_after = nullptr;
    std::string body;
    amf_choice choice;            // no address until chosen
    std::string url;
    body_source source;
    bool wanted_new_connection = false;  // HTTP/2: libcurl was kept from opening one (see below)
    std::unique_ptr<message> next;       // the next message of the same order queue
  };
  enum class head_state { choosing, waiting, in_exchange };
  // The messages of one order queue, oldest first; only the oldest is sent.
  struct order_queue {
    std::unique_ptr<message> head;
    message* tail = nullptr;
    head_state state = head_state::choosing;
    CURL* easy = nullptr;  // the head's transfer while it is in an exchange
  };
  // Exchanges at once with one AMF, and the queues whose head waits for room there.
  struct amf_slot {
    uint32_t exchanges = 0;
    std::deque<order_key> waiting;
    bool http2_up = false;  // HTTP/2: the current connection has carried a request
    bool proven = false;    // it answered, and nothing failed since
  };
  struct association_room {
    uint32_t held = 0;
    bool paused = false;
  };

  void run();
  void finish_done();
  void take_inbox();
  void check_list();
  // Asks the picker for the head of `key`; starts it, or leaves it waiting. False when it waits.
  bool dispatch(const order_key& key);
  void dispatch_waiting();
  void dispatch_room_at(const std::string& address);
  void start_exchange(const order_key& key, message& head);
  void finish_exchange(order_key key, CURLcode result);  // by value: the head that holds the key ends here
  bool complete_head(const order_key& key);
  void dispatch_if_choosing(const order_key& key);
  bool has_room(const std::string& address);
  amf_slot& slot_of(const std::string& address);
  // A held message is done with: its room is freed, and it is kept to be filled again.
  void release_room(std::unique_ptr<message> done);
  std::unique_ptr<message> take_spare();
  uint32_t exchange_limit(const amf_slot& amf) const;
  void keep_connections_for(std::size_t amf_count);

  const pipelined_settings settings;
  const uplink_links links;
  amf_picker& picker;
  const association_reads reads;
  const outcome_listener outcomes;  // told of every exchange's outcome

  // Handed over by the receiver thread, taken by the uplink thread.
  annotated_mutex inbox_mutex;
  std::vector<std::unique_ptr<message>> inbox GUARDED_BY(inbox_mutex);
  std::unordered_map<uint32_t, association_room> rooms GUARDED_BY(inbox_mutex);
  // The ends of the held messages' list in hand-over order (no allocation of its own).
  message* first_held GUARDED_BY(inbox_mutex) = nullptr;
  message* last_held GUARDED_BY(inbox_mutex) = nullptr;
  std::vector<std::unique_ptr<message>> spares GUARDED_BY(inbox_mutex);
  std::atomic<int64_t> held_count{0};
  std::atomic<int64_t> in_flight_count{0};
  std::atomic<bool> woken{false};

  // The uplink thread's own.
  CURLM* multi = nullptr;
  std::unique_ptr<curl_socket_loop> loop;  // drives `multi`; made by start(), ends before it
  struct curl_slist* headers = nullptr;
  std::unordered_map<order_key, order_queue, order_key_hash> queues;
  std::deque<order_key> waiting_any;  // heads that wait for room at any AMF, oldest first
  std::unordered_map<std::string, amf_slot> amfs;  // every AMF sent to
  std::vector<std::string> known_list;  // the AMF list as last seen
  std::size_t kept_amfs = 0;  // AMFs the connection cache has room for
  std::vector<CURL*> idle_handles;
  std::vector<std::pair<order_key, CURLcode>> not_started;  // transfers that could not start
  std::atomic<bool> stopping{false};
  // Guards no field: held by the uplink thread while it works (not while it waits), so that
  // the exit line comes after the thread's last line.
  annotated_mutex progress_mutex;
  std::thread thread;
};

}  // namespace amf_application
