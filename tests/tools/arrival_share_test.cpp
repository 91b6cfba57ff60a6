#include "arrival_share.h"

#include <gtest/gtest.h>

namespace {

constexpr long long ms = 1000000;
const arrival_share::stream_key one{7, 0, 0}, other{7, 0, 1};

// One stream's messages 1..4 behind a message held by the blackholed AMF (a hold of 1000 ms):
// those sent during the hold are left out, the held one and the others count, and one that
// never arrived is late.
TEST(ArrivalShare, LeavesOutWhatWaitsBehindAHeldMessageOfItsStream) {
  arrival_share share;
  share.sent(one, 1, 0);
  share.received(one, 1, 5 * ms, false);     // on time
  share.sent(one, 2, 10 * ms);
  share.received(one, 2, 12 * ms, true);     // held by the blackholed AMF from 12 ms to 1012 ms
  share.sent(one, 3, 20 * ms);               // behind it, never arrives: left out
  share.sent(one, 4, 1011 * ms);             // behind it: left out, although it came late
  share.received(one, 4, 1200 * ms, false);
  share.sent(one, 5, 1013 * ms);             // after the hold: counts, late
  share.received(one, 5, 1200 * ms, false);
  share.sent(other, 1, 20 * ms);             // another stream: counts, late (never arrived)
  share.sent(other, 2, 30 * ms);             // counts, on time, at its first receipt
  share.received(other, 2, 300 * ms, false);
  share.received(other, 2, 40 * ms, false);
  share.received(one, 9, 50 * ms, false);    // never reported sent: not counted

  arrival_share::result r = share.share(100 * ms, 1000 * ms);
  EXPECT_EQ(r.sent, 7u);
  EXPECT_EQ(r.behind_held, 2u);
  EXPECT_EQ(r.counted, 5u);
  EXPECT_EQ(r.within, 3u);  // one/1, one/2 (the held one arrives), other/2
  EXPECT_EQ(r.never_arrived, 1u);

  // A bound of 200 ms takes in one/5 (187 ms) too.
  EXPECT_EQ(share.share(200 * ms, 1000 * ms).within, 4u);
}

// With a start time, only what was sent from then on counts; a message held before it still
// leaves out what waits behind it.
TEST(ArrivalShare, CountsFromAStartTime) {
  arrival_share share;
  share.sent(one, 1, 0);
  share.received(one, 1, 5 * ms, true);      // held from 5 ms to 1005 ms
  share.sent(one, 2, 500 * ms);              // behind it, after the start: left out
  share.received(one, 2, 1100 * ms, false);
  share.sent(one, 3, 1500 * ms);             // counts, on time
  share.received(one, 3, 1510 * ms, false);
  share.sent(other, 1, 100 * ms);            // before the start: not counted, although late
  share.sent(other, 2, 400 * ms);            // at the start: counts, late
  share.received(other, 2, 600 * ms, false);

  const struct {
    long long from_ns;
    uint64_t sent, behind_held, counted, within;
  } cases[] = {
      {0, 5, 1, 4, 2},           // everything: one/1 and one/3 on time
      {400 * ms, 3, 1, 2, 1},    // one/2 left out, one/3 on time, other/2 late
      {1501 * ms, 0, 0, 0, 0},   // nothing sent after it
  };
  for (const auto& c : cases) {
    arrival_share::result r = share.share(100 * ms, 1000 * ms, c.from_ns);
    EXPECT_EQ(r.sent, c.sent) << c.from_ns;
    EXPECT_EQ(r.behind_held, c.behind_held) << c.from_ns;
    EXPECT_EQ(r.counted, c.counted) << c.from_ns;
    EXPECT_EQ(r.within, c.within) << c.from_ns;
  }
}

}  // namespace
