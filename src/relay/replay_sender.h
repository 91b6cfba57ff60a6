#pragma once
// Sends the replayed NGSetupRequests, and the pipelined uplink's further copies of a message
// that goes to every AMF, on a thread of its own, one at a time in the order given, so that
// neither the receiver thread nor an HTTP worker waits on an AMF for them. At most
// `queue_limit` wait; beyond that one is dropped with a warn line.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "relay/ue_routing.h"

namespace amf_application {

class replay_sender {
 public:
  // Replays go to each AMF's `amf_port`.
  explicit replay_sender(uint16_t amf_port, std::size_t queue_limit = 4096);
  // Ends the thread after the replay in progress; the waiting ones are dropped.
  ~replay_sender();
  replay_sender(const replay_sender&) = delete;
  replay_sender& operator=(const replay_sender&) = delete;

  // The routing told of each outcome; set before the first replay.
  void set_routing(ue_routing* routing) { this->routing = routing; }
  // Any thread.
  void send(const replay_request& replay);

 private:
  void run();

  const std::size_t queue_limit;
  const uint16_t amf_port;
  ue_routing* routing = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<replay_request> waiting;  // guarded by mutex
  bool stopping = false;               // guarded by mutex
  std::thread worker;
};

}  // namespace amf_application
