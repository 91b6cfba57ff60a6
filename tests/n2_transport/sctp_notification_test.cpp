// Reading notifications out of raw bytes: any length is safe, shorter types read as zero
// beyond their own fields.

#include "n2_transport/sctp_notification.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

namespace {

TEST(SctpNotification, AnyLengthIsReadSafely) {
  struct sctp_assoc_change up;
  std::memset(&up, 0, sizeof up);
  up.sac_type = SCTP_ASSOC_CHANGE;
  up.sac_length = sizeof up;
  up.sac_state = SCTP_COMM_UP;
  up.sac_outbound_streams = 7;
  up.sac_assoc_id = 42;
  // The filler is not zero and runs past the largest notification, so any byte read beyond the
  // given length would show in the result.
  std::vector<uint8_t> bytes(sizeof(union sctp_notification) + 100, 0xee);
  std::memcpy(bytes.data(), &up, sizeof up);

  // The three header fields mark the edge: one byte less is refused, exactly that much is read. At
  // that length the id is still 0, although the buffer behind it holds 42.
  struct {
    std::size_t length;
    bool read;
    uint32_t assoc_id;  // what sn_assoc_change reads back
  } const cases[] = {
      {0, false, 0},
      {sizeof(up.sac_type) + sizeof(up.sac_flags) + sizeof(up.sac_length) - 1, false, 0},
      {sizeof(up.sac_type) + sizeof(up.sac_flags) + sizeof(up.sac_length), true, 0},
      {sizeof up, true, 42},
      {bytes.size(), true, 42},  // longer than any notification: the rest is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Left unset on purpose. The checks below also run for refused lengths, so the reader has to
    // zero the whole union even when it returns false.
    union sctp_notification out;
    EXPECT_EQ(sctp::read_notification(bytes.data(), c.length, out), c.read);
    EXPECT_EQ(out.sn_assoc_change.sac_assoc_id, c.assoc_id);
    EXPECT_EQ(out.sn_header.sn_type, c.read ? SCTP_ASSOC_CHANGE : 0);
  }
  union sctp_notification out;
  EXPECT_FALSE(sctp::read_notification(nullptr, 64, out));
}

TEST(SctpNotification, AShutdownEventReadsAsZeroBeyondItsFields) {
  struct sctp_shutdown_event shutdown;
  std::memset(&shutdown, 0, sizeof shutdown);
  shutdown.sse_type = SCTP_SHUTDOWN_EVENT;
  shutdown.sse_length = sizeof shutdown;
  shutdown.sse_assoc_id = 9;
  union sctp_notification out;
  // Set to ones first, so that a reader which copied only the event's own bytes would leave 0xff
  // behind them and fail the loop below.
  std::memset(&out, 0xff, sizeof out);
  ASSERT_TRUE(sctp::read_notification(reinterpret_cast<const uint8_t*>(&shutdown), sizeof shutdown, out));
  EXPECT_EQ(out.sn_shutdown_event.sse_assoc_id, 9);
  const uint8_t* rest = reinterpret_cast<const uint8_t*>(&out) + sizeof shutdown;
  for (std::size_t i = 0; i < sizeof out - sizeof shutdown; ++i) ASSERT_EQ(rest[i], 0) << i;
}

}  // namespace

namespace {

// A path change is read only whole and of its own type; its address in either family.
TEST(SctpNotification, APathChangeIsReadOnlyWholeWithItsAddress) {
  struct sctp_paddr_change change;
  std::memset(&change, 0, sizeof change);
  change.spc_type = SCTP_PEER_ADDR_CHANGE;
  change.spc_state = SCTP_ADDR_UNREACHABLE;
  change.spc_assoc_id = 9;
  struct sockaddr_in6 v6;
  std::memset(&v6, 0, sizeof v6);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr.s6_addr[15] = 1;  // ::1
  std::vector<uint8_t> bytes(sizeof change);
  std::memcpy(bytes.data(), &change, sizeof change);
  // This copy must follow the one of the whole struct, whose zeroed address field would otherwise
  // wipe the address out.
  std::memcpy(bytes.data() + offsetof(struct sctp_paddr_change, spc_aaddr), &v6, sizeof v6);

  // The buffer is exactly one struct long, the shortest length accepted; one byte less is refused
  // below, though every field that matters is there.
  const std::optional<sctp::path_change> read = sctp::read_path_change(bytes.data(), bytes.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->assoc_id, 9u);
  EXPECT_EQ(read->state, static_cast<uint32_t>(SCTP_ADDR_UNREACHABLE));
  ASSERT_TRUE(read->address);
  EXPECT_EQ(read->address->text(), "::1");
  EXPECT_STREQ(sctp::path_event_name(read->state), "unreachable");

  EXPECT_FALSE(sctp::read_path_change(bytes.data(), bytes.size() - 1));
  EXPECT_FALSE(sctp::read_path_change(nullptr, bytes.size()));
  // The type is written low byte first, as a little-endian host stores it. Length and address stay
  // valid, so only the type can be the reason for the refusal.
  bytes[0] = SCTP_ASSOC_CHANGE & 0xff;  // another type of the same length
  bytes[1] = SCTP_ASSOC_CHANGE >> 8;
  EXPECT_FALSE(sctp::read_path_change(bytes.data(), bytes.size()));
  // A family the relay does not read: the change still counts, without an address.
  bytes[0] = SCTP_PEER_ADDR_CHANGE & 0xff;
  bytes[1] = SCTP_PEER_ADDR_CHANGE >> 8;
  const sa_family_t unix_family = AF_UNIX;
  // Only the family at the start of the address is overwritten. The bytes of ::1 are still behind
  // it, so an address here would mean the reader had ignored the family.
  std::memcpy(bytes.data() + offsetof(struct sctp_paddr_change, spc_aaddr), &unix_family, sizeof unix_family);
  const std::optional<sctp::path_change> other = sctp::read_path_change(bytes.data(), bytes.size());
  ASSERT_TRUE(other);
  // The change itself is still returned, so callers must test the address before using it.
  EXPECT_FALSE(other->address);
}

}  // namespace
