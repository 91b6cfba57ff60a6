#include "arrival_share.h"

void arrival_share::sent(const stream_key& stream, uint32_t sequence, long long sent_ns) {
  streams[stream][sequence].sent_ns = sent_ns;
}

void arrival_share::received(const stream_key& stream, uint32_t sequence, long long received_ns, bool held) {
  message& m = streams[stream][sequence];
  if (m.received_ns >= 0 && m.received_ns <= received_ns) return;
  m.received_ns = received_ns;
  m.held = held;
}

namespace {

template <typename message>
void count(const message& m, long long held_until, long long within_ns, arrival_share::result& r) {
  ++r.sent;
  if (m.sent_ns < held_until) {
    ++r.behind_held;
    return;
  }
  ++r.counted;
  if (m.received_ns < 0) {
    ++r.never_arrived;
  } else if (m.received_ns - m.sent_ns <= within_ns) {
    ++r.within;
  }
}

}  // namespace

arrival_share::result arrival_share::share(long long within_ns, long long hold_ns, long long from_ns) const {
  result r;
  for (const auto& entry : streams) {
    // Messages in sequence order: the latest end of a hold among the earlier ones is enough.
    long long held_until = -1;
    for (const auto& [sequence, m] : entry.second) {
      if (m.sent_ns < 0) continue;  // received but not reported sent: not of this run's sends
      if (m.sent_ns >= from_ns) count(m, held_until, within_ns, r);
      // One sent before the start is not counted, but may hold its stream for those after it.
      if (m.held && m.received_ns + hold_ns > held_until) held_until = m.received_ns + hold_ns;
    }
  }
  return r;
}
