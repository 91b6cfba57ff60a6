#pragma once
// Sends the replayed NGSetupRequests and the further copies of a message that goes to every
// AMF, beside the uplink engines, so that neither the receiver thread nor an uplink exchange
// waits on an AMF for them. One thread of its own drives every copy through one libcurl multi
// handle, on kept-alive connections per AMF (HTTP/1.1), or on one multiplexed connection per
// AMF (HTTP/2).
//
// Copies go out at once, except that those to the same AMF for the same association keep
// their order (one at a time, oldest first), and at most `exchanges_per_amf` run at once with
// one AMF: a silent AMF holds that many places and no more, and the copies beyond wait for it
// in order while copies to the other AMFs go on. At most `queue_limit` copies are held in all;
// beyond that one is dropped, logged and counted. A copy that went out is never sent again.

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/ue_routing.h"
#include "relay/uplink_exchange.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace amf_application {

struct replay_sender_settings {
  uint16_t amf_port = amf_uplink_port;
  bool http2 = false;                    // HTTP/2 with prior knowledge, as the uplink speaks it
  std::size_t queue_limit = 4096;        // copies held at once, waiting or in an exchange
  uint32_t exchanges_per_amf = 8;        // copies in an exchange at once with one AMF
  long timeout_ms = amf_uplink_timeout_ms;
  const uplink_tls* tls = nullptr;       // https, as the uplink speaks it; none: cleartext
};

// The outcome of one copy, with no lock of the sender held: on the sender's thread, or on the
// caller's within send when the queue is full. `result.status` is the HTTP status (0: no
// answer); -1 when the copy never went out for want of a place (the queue was full) or of a
// transfer, so the AMF is not at fault. `result.request_went_out` tells whether any of the body
// was handed to the connection.
using replay_outcome = std::function<void(const replay_request& replay, const exchange_result& result)>;

class replay_sender {
 public:
  // `on_outcome` hears of every copy given to send; `outcomes` of every exchange, as the
  // uplink engines tell theirs (both may be empty).
  // `counts` (outlives the sender) takes its drops and its exchanges.
  replay_sender(const replay_sender_settings& settings, relay_counters& counts, replay_outcome on_outcome,
                outcome_listener outcomes = {});
  // Ends the thread; copies in an exchange are abandoned, waiting ones are dropped, and
  // neither is told to `on_outcome`.
  ~replay_sender();
  replay_sender(const replay_sender&) = delete;
  replay_sender& operator=(const replay_sender&) = delete;

  // Starts the thread: 0, or -1 after logging why not. Copies given before are held.
  int start();

  // Any thread; never blocks on an AMF.
  void send(const replay_request& replay);

  // Any thread: copies held, waiting or in an exchange.
  std::size_t held() const { return held_count.load(std::memory_order_relaxed); }

 private:
  // One copy from its hand-over to its outcome.
  struct copy {
    replay_request replay;
    std::string url;
    std::string body;
    body_source source;  // the body as libcurl reads it
    bool wanted_new_connection = false;  // HTTP/2: libcurl was kept from opening one
  };
  // The copies of one AMF and association, oldest first; only the oldest is in an exchange.
  using lane_key = std::pair<std::string, uint32_t>;
  struct lane {
    std::deque<std::unique_ptr<copy>> copies;
    CURL* easy = nullptr;  // the oldest's transfer while it is in an exchange
  };
  // Exchanges at once with one AMF, and its lanes whose oldest copy waits for a place.
  struct amf_places {
    uint32_t exchanges = 0;
    std::deque<uint32_t> waiting;  // associations, in the order they became ready
    bool http2_up = false;  // HTTP/2: a copy has been answered on the current connection
  };

  void run();
  void take_inbox();
  void make_ready(const lane_key& key);
  void start_exchange(const lane_key& key);
  void finish_exchange(lane_key key, CURLcode code);  // by value: the lane may go
  void start_waiting(const std::string& amf);
  void keep_connections_for(std::size_t amf_count);
  uint32_t exchange_limit(const amf_places& amf) const;
  void told(const replay_request& replay, const exchange_result& result);

  const replay_sender_settings settings;
  relay_counters& counts;
  const replay_outcome on_outcome;
  const outcome_listener outcomes;

  annotated_mutex inbox_mutex;
  std::vector<std::unique_ptr<copy>> inbox GUARDED_BY(inbox_mutex);
  std::atomic<std::size_t> held_count{0};
  std::atomic<bool> stopping{false};

  // The sender thread's own.
  CURLM* multi = nullptr;
  struct curl_slist* headers = nullptr;
  std::map<lane_key, lane> lanes;
  std::map<std::string, amf_places> amfs;  // AMFs with copies in an exchange, waiting, or a connection up
  std::size_t kept_amfs = 0;               // AMFs the connection cache has room for
  std::vector<CURL*> idle_handles;
  std::vector<std::pair<lane_key, CURLcode>> not_started;  // transfers that could not start
  std::thread thread;
};

}  // namespace amf_application
