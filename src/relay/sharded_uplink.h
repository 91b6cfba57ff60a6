#pragma once
// A few pipelined uplink engines, each with its own thread, that share the relay's exchanges
// out between them by association: one engine thread is the limit of a busy relay. All of an
// association's streams live in one engine, since the back-pressure pauses and resumes the
// association's reads as a whole; order per stream (or per UE) then holds as in one engine.
// Each engine has its own picker (late choice and the AMF rotation run per engine) and its own
// per-AMF connection and stream limits, so an AMF may see that many times as many connections.
// What the engines share (the ejection, the registry, the routing) locks itself.

#include <cstdint>
#include <memory>
#include <vector>

#include "n2_transport/bstrlib.h"
#include "relay/pipelined_uplink.h"

namespace amf_application {

class sharded_uplink {
 public:
  // At least one engine, none started yet.
  explicit sharded_uplink(std::vector<std::unique_ptr<pipelined_uplink>> engines);
  sharded_uplink(const sharded_uplink&) = delete;
  sharded_uplink& operator=(const sharded_uplink&) = delete;

  // Starts every engine's thread: 0, or -1 after the engine that could not start logged why.
  int start();

  // The receiver thread's handler: the message goes to the engine of its association.
  void handle_receive(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t in_streams,
                      uint16_t out_streams) {
    engines[assoc_id % engines.size()]->handle_receive(message, assoc_id, stream, in_streams, out_streams);
  }

  // As pipelined_uplink's, for every engine.
  void wake();
  // Every engine goes no further, then one line counts what they all still hold.
  void log_held_at_exit();

  // Any thread: the sums over the engines, and the oldest held message of any.
  int64_t held() const;
  int64_t in_flight() const;
  int64_t waiting() const { return held() - in_flight(); }
  double oldest_held_seconds();

  std::size_t engine_count() const { return engines.size(); }

 private:
  const std::vector<std::unique_ptr<pipelined_uplink>> engines;
};

}  // namespace amf_application
