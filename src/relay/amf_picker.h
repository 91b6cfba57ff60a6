#pragma once
// The choice of the AMF that an uplink message goes to, as a seam of its own: the pipelined
// uplink asks it once per message when the message is read, and again whenever the chosen
// AMF refused the connection (nothing was sent, so another AMF may take the message).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace amf_application {

// What a choice may look at: the message's place in the rotation and where it came from.
struct uplink_route {
  int64_t counter = 0;      // the rotation counter taken for the message, in read order
  uint32_t assoc_id = 0;
  uint16_t stream = 0;
  const uint8_t* bytes = nullptr;  // the NGAP message; only valid during pick()
  int32_t length = 0;
};

// Where a message goes, and what the chooser keeps to pick again.
struct amf_choice {
  std::string address;
  uint64_t position = 0;  // list position of the first choice
  uint32_t tried = 0;     // AMFs of the list tried so far, the first included
};

class amf_picker {
 public:
  virtual ~amf_picker() = default;
  // Receiver thread, once per message in read order. false when there is no AMF at all.
  virtual bool pick(const uplink_route& route, amf_choice& choice) = 0;
  // Uplink thread: choice.address refused the connection. Moves `choice` to the next AMF to
  // try; false once every AMF has had its turn.
  virtual bool pick_again(const uplink_route& route, amf_choice& choice) = 0;
  // Uplink thread: the message went to choice.address and its exchange ended, with the HTTP
  // status (0: no answer; `timed_out` tells a time-out from other failures).
  virtual void exchanged(const uplink_route& route, const amf_choice& choice, long status, bool timed_out) {
    (void)route, (void)choice, (void)status, (void)timed_out;
  }
};

// The rotation of the address list: counter modulo the list size, except that an AMF which
// refused a connection in the last `down_seconds` is passed over for the next one that did
// not (unless every AMF did). A refused message goes on round the list, at most once.
class rotation_picker : public amf_picker {
 public:
  explicit rotation_picker(uint32_t down_seconds) : down_for(std::chrono::seconds(down_seconds)) {}
  bool pick(const uplink_route& route, amf_choice& choice) override;
  bool pick_again(const uplink_route& route, amf_choice& choice) override;

 private:
  using clock = std::chrono::steady_clock;
  bool is_down(const std::string& address, clock::time_point now);  // under down_mutex

  const clock::duration down_for;
  std::mutex down_mutex;  // guards down_until; never held with amf_registry_mutex
  std::map<std::string, clock::time_point> down_until;
};

}  // namespace amf_application
