#pragma once
// How many messages of a load run reached an AMF within a bound, leaving out those queued
// behind a message that a blackholed AMF holds on their own stream.
//
// A message M is queued behind a held message when an earlier message H of M's (run,
// association, stream) was received by the blackholed AMF (which never answers) and M was sent
// before H's exchange could have ended: before H's receipt there plus the exchange time-out.
// Such an M cannot go out before H's time-out under per-stream order, whatever the relay does.
// Every other message counts, H itself included (it arrives, at the blackholed AMF); one that
// never arrived counts as late. With a start time, only the messages sent from then on are
// counted (an earlier held message still holds its stream).

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

class arrival_share {
 public:
  using stream_key = std::tuple<uint32_t, uint32_t, uint16_t>;  // run, association, stream

  // The gNB's send time of message `sequence` of `stream`, in ns of the monotonic clock.
  void sent(const stream_key& stream, uint32_t sequence, long long sent_ns);
  // An AMF received it at `received_ns`; `held` when that AMF is the blackholed one.
  // Only the first receipt of a message counts.
  void received(const stream_key& stream, uint32_t sequence, long long received_ns, bool held);

  struct result {
    uint64_t sent = 0;
    uint64_t behind_held = 0;  // left out: queued behind a held message of their stream
    uint64_t counted = 0;      // sent - behind_held
    uint64_t within = 0;       // of the counted, received at most `within_ns` after their send
    uint64_t never_arrived = 0;  // of the counted
  };
  // Over the messages sent at or after `from_ns` (on the clock of the send times).
  result share(long long within_ns, long long hold_ns, long long from_ns = 0) const;

 private:
  struct message {
    long long sent_ns = -1, received_ns = -1;
    bool held = false;
  };
  std::map<stream_key, std::map<uint32_t, message>> streams;
};
