#pragma once
// The pipelined uplink. The SCTP receiver thread prepares each message (with every line the
// synchronous uplink writes before its exchange) and hands it over; one thread of the engine's
// own drives every exchange through one libcurl multi handle, on kept-alive HTTP/1.1
// connections or on one multiplexed cleartext HTTP/2 connection per AMF.
//
// Order: a message is sent only once the previous message of its association and stream has
// been answered or has failed; streams and associations go on independently of each other.
// Room: at most queue_limit messages of one association are held. When it is reached, the
// association's reads are paused, and resumed once no more than half the limit is left.
// Failures: a connection refused or never made (nothing sent) moves the message to the next
// AMF the picker gives; an exchange that failed after its request went out is never resent.

#include <curl/curl.h>

#include <atomic>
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
#include "relay/plugin_app.h"
#include "relay/uplink_exchange.h"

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
};

class pipelined_uplink {
 public:
  pipelined_uplink(const pipelined_settings& settings, amf_picker& picker, association_reads reads,
                   outcome_listener outcomes = {});
  // Stops the uplink thread; messages still held are dropped. The relay itself never calls it.
  ~pipelined_uplink();
  pipelined_uplink(const pipelined_uplink&) = delete;
  pipelined_uplink& operator=(const pipelined_uplink&) = delete;

  // Starts the uplink thread: 0, or -1 after logging why not.
  int start();

  // The receiver thread's handler: prepares the message and queues it. `message` is only read.
  void handle_receive(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t in_streams,
                      uint16_t out_streams);

  // Any thread, once, as the process ends: the uplink thread goes no further (so this is its
  // last line), and the messages still held are counted in a line of their own. They are not
  // forwarded: the waiting ones are lost, and the AMFs may or may not have taken the sent ones.
  void log_held_at_exit();

  // Any thread: messages held, waiting for their turn and sent without an answer yet.
  int64_t waiting() const { return held_count.load(std::memory_order_relaxed) - in_flight(); }
  int64_t in_flight() const { return in_flight_count.load(std::memory_order_relaxed); }

 private:
  // One message from its hand-over to its outcome.
  struct exchange {
    uplink_route route;  // without the bytes, which are only lent to the handler
    amf_choice choice;
    std::string url;
    std::string body;
    body_source source;         // the body as libcurl reads it
    bool wanted_new_connection = false;  // HTTP/2: libcurl was kept from opening one (see below)
    std::unique_ptr<exchange> next;  // the next message of the same stream
  };
  // The messages of one association and stream, oldest first; only the oldest is sent.
  struct stream_queue {
    std::unique_ptr<exchange> head;
    exchange* tail = nullptr;
    CURL* easy = nullptr;  // the head's transfer while it is in an exchange
  };
  // Exchanges at once with one AMF, and the streams whose head waits for room there.
  struct amf_slot {
    uint32_t exchanges = 0;
    std::deque<uint64_t> waiting;
    bool http2_up = false;  // HTTP/2: an exchange has been answered on the current connection
  };
  struct association_room {
    uint32_t held = 0;
    bool paused = false;
  };
  using stream_key = uint64_t;  // association id << 16 | stream

  void run();
  void take_inbox();
  void make_ready(stream_key key);
  void start_exchange(stream_key key, exchange& head);
  void finish_exchange(stream_key key, CURLcode result);
  void complete_head(stream_key key);
  void start_waiting(const std::string& address);
  void release_room(uint32_t assoc_id);
  uint32_t exchange_limit(const amf_slot& amf) const;
  void keep_connections_for(std::size_t amf_count);
  static curl_socket_t refuse_new_socket(void* data, curlsocktype purpose, struct curl_sockaddr* address);

  const pipelined_settings settings;
  amf_picker& picker;
  const association_reads reads;
  const outcome_listener outcomes;  // told of every exchange's outcome

  // Handed over by the receiver thread, taken by the uplink thread.
  std::mutex inbox_mutex;
  std::vector<std::unique_ptr<exchange>> inbox;                   // guarded by inbox_mutex
  std::unordered_map<uint32_t, association_room> rooms;           // guarded by inbox_mutex
  std::atomic<int64_t> held_count{0};
  std::atomic<int64_t> in_flight_count{0};

  // The uplink thread's own.
  CURLM* multi = nullptr;
  struct curl_slist* headers = nullptr;
  std::unordered_map<stream_key, stream_queue> streams;
  std::unordered_map<std::string, amf_slot> amfs;  // every AMF sent to (the list's addresses)
  std::size_t kept_amfs = 0;  // AMFs the connection cache has room for
  std::vector<CURL*> idle_handles;
  std::vector<std::pair<stream_key, CURLcode>> not_started;  // transfers that could not start
  std::atomic<bool> stopping{false};
  std::mutex progress_mutex;  // held by the uplink thread while it works (not while it polls)
  std::thread thread;
};

}  // namespace amf_application
