// One association's downlink queue apart from the server, over a UNIX seqpacket pair (one
// message per send, like an association) whose gNB side reads only when told.

#include "n2_transport/downlink_queue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "n2_transport/association_record.h"
#include "utils/dynamic_memory_check.h"

namespace {

struct DownlinkQueue : testing::Test {
  void SetUp() override {
    int fds[2];
    // Non-blocking on both ends: a full relay side reports back instead of hanging the test, and
    // read_all stops once nothing is left.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    relay_side = fds[0];
    gnb_side = fds[1];
    // A small send buffer fills after few messages, so the tests soon reach the point where
    // messages are queued.
    int small = 4096;
    setsockopt(relay_side, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    record->assoc_id = 9;
    record->sock_fd = relay_side;
  }
  void TearDown() override {
    close(relay_side);
    close(gnb_side);
  }

  // Sends message number `n` (its bytes carry the number).
  sctp::send_outcome send(uint32_t n, int& error) {
    std::vector<uint8_t> bytes(200, static_cast<uint8_t>(n));
    // The number goes in the first two bytes, high byte first: 300 is sent as 1 and 44, and
    // read_all rebuilds 1 << 8 | 44.
    bytes[0] = static_cast<uint8_t>(n >> 8);
    bstring payload = blk2bstr(bytes.data(), static_cast<int32_t>(bytes.size()));
    const sctp::send_outcome outcome =
        queue.send(relay_side, record, 1, 0, bstr_data(payload), bstr_length(payload), &payload, budget, error);
    // The queue gets the address of the pointer and may take the buffer over. Only a payload still
    // held here is released, or it would be freed twice.
    if (payload != nullptr) bdestroy_wrapper(&payload);
    return outcome;
  }
  // Every message the gNB side can read now, by number.
  std::vector<uint32_t> read_all() {
    std::vector<uint32_t> numbers;
    uint8_t buffer[512];
    ssize_t n;
    while ((n = recv(gnb_side, buffer, sizeof buffer, 0)) > 0) numbers.push_back(buffer[0] << 8 | buffer[1]);
    return numbers;
  }

  // Both start at -1, so TearDown, which also runs after a failed SetUp, closes no descriptor of
  // someone else.
  int relay_side = -1, gnb_side = -1;
  sctp::association_ptr record = std::make_shared<sctp::sctp_association_s>();
  std::atomic<std::size_t> total{0};
  std::atomic<uint64_t> refused_full{0}, queued_unsent{0};
  n2_counters counts;
  sctp::downlink_budget budget{total, refused_full, queued_unsent, counts};
  sctp::downlink_queue queue;
};

TEST_F(DownlinkQueue, QueuedMessagesGoOutInOrderBehindNothingNewer) {
  int error = 0;
  uint32_t n = 0;
  while (send(n, error) == sctp::send_outcome::sent) ++n;
  // The loop leaves n at the first message that was not sent directly, so n is also how many were.
  // If 0 to 4 went out, n is 5 and message 5 waits in the queue.
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(queue.waiting());
  const uint32_t first_queued = n;
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(send(++n, error), sctp::send_outcome::queued);  // never past the queue
  EXPECT_GT(total.load(), 0u);

  // The gNB side has to read first: until it does, the socket has no room and a drain can move
  // nothing. Each round then drains what fits and reads it, which makes room for the next.
  std::vector<uint32_t> got = read_all();
  while (queue.waiting()) {
    EXPECT_TRUE(queue.drain(relay_side, budget));
    for (uint32_t k : read_all()) got.push_back(k);
  }
  std::vector<uint32_t> expected;
  for (uint32_t k = 0; k <= n; ++k) expected.push_back(k);
  EXPECT_EQ(got, expected) << "first queued " << first_queued;
  EXPECT_EQ(total.load(), 0u);
  // Both ends are included: with 5 the first queued and 8 the last, four messages left the queue.
  // Those sent directly are not in this count.
  EXPECT_EQ(record->sent_count.load(), n - first_queued + 1);  // counted as they leave the queue
}

TEST_F(DownlinkQueue, AClosedQueueDropsWhatWaitsAndRefusesWhatComes) {
  int error = 0;
  uint32_t n = 0;
  while (send(n, error) == sctp::send_outcome::sent) ++n;
  ASSERT_EQ(send(++n, error), sctp::send_outcome::queued);
  queue.close(relay_side, 9, budget);
  EXPECT_FALSE(queue.waiting());
  // Two were waiting: the message that ended the loop and the one sent after it.
  EXPECT_EQ(queued_unsent.load(), 2u);
  EXPECT_EQ(total.load(), 0u);
  EXPECT_EQ(send(++n, error), sctp::send_outcome::refused);
}

TEST_F(DownlinkQueue, AFullQueueRefusesAndCounts) {
  int error = 0;
  uint32_t n = 0;
  sctp::send_outcome outcome;
  while ((outcome = send(n, error)) != sctp::send_outcome::refused) ++n;
  EXPECT_EQ(refused_full.load(), 1u);
  EXPECT_LE(total.load(), sctp::max_outbound_queue);
  // The refused message is not in the total. Adding its 200 bytes and the overhead must pass the
  // bound, which proves the refusal did not come too early.
  EXPECT_GT(total.load() + 200 + sctp::outbound_message_overhead, sctp::max_outbound_queue);
}

}  // namespace
