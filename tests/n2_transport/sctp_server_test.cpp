// The association records and the send path without a kernel SCTP stack: records are made
// from hand-built SCTP_COMM_UP notifications over UNIX seqpacket pairs (which carry one
// message per send, like an association), so these run under the sanitizers too.

#include "n2_transport/sctp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "utils/dynamic_memory_check.h"

namespace {

using test_env::open_descriptor_count;

// Drives the server's record table, send path and notification handling through the TEST_ entry
// points, with one end of a local socket pair standing in for an accepted association. A COMM_UP
// notification ties the relay end to an id, sctp_send_msg finds the record by that id and writes
// to its socket, and the test reads the gNB end. Ending the socket closes it and leaves the record
// behind with sock_fd at -1. The fixture gives each test its own server and counters, while log
// checks read from a mark taken before the step under test.
struct socket_pair {
  socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
      relay_side = fds[0];
      gnb_side = fds[1];
    }
  }
  ~socket_pair() {
    // The relay end is left alone: the server has closed it by the time most tests finish, and a
    // second close could hit a descriptor that has since been given the same number.
    if (gnb_side >= 0) close(gnb_side);
  }
  int relay_side = -1;  // handed to the server, which owns it from then on
  int gnb_side = -1;
};

// Zeroing first leaves the flags and error fields at 0. Tests that need another state take this
// notification and overwrite sac_state.
struct sctp_assoc_change comm_up(uint32_t assoc_id, uint16_t in_streams, uint16_t out_streams) {
  struct sctp_assoc_change change;
  std::memset(&change, 0, sizeof change);
  change.sac_type = SCTP_ASSOC_CHANGE;
  change.sac_length = sizeof change;
  change.sac_state = SCTP_COMM_UP;
  change.sac_inbound_streams = in_streams;
  change.sac_outbound_streams = out_streams;
  change.sac_assoc_id = assoc_id;
  return change;
}

// F_GETFD fails with EBADF on a closed descriptor. The answer holds only until the number is
// reused, so ask right after the step that should have closed it.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A server whose listening socket is irrelevant here (the host may have no SCTP at all).
class AssociationRecords : public ::testing::Test {
 protected:
  // Declared before the server because members are built in order and destroyed in reverse: the
  // counters exist when the server is constructed with them and outlast it.
  n2_counters counts;
  sctp::sctp_server server{"127.0.0.1", 0, counts};
};

TEST(SctpServerWithoutKernelSupport, SocketFailureIsLoggedAndNoReceiverStarts) {
  int probe = socket(AF_INET6, SOCK_STREAM, IPPROTO_SCTP);
  if (probe >= 0) {
    // With kernel support the socket call would succeed and the failure path could not be reached,
    // so the test skips.
    close(probe);
    GTEST_SKIP() << "this kernel speaks SCTP";
  }
  // Taken from errno right after the failed probe, before another call can change it. The server's
  // own socket call is expected to fail for the same reason, which gives the exact log text.
  std::string expected = "socket: " + std::string(std::strerror(errno)) + ":" + std::to_string(errno);
  std::size_t mark = test_env::log_mark();
  n2_counters counts;
  sctp::sctp_server server("127.0.0.1", 0, counts);
  server.start_receive(&server, test_env::relay_uplink());
  std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("creating socket!!"), std::string::npos) << log;
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_NE(log.find("No listening socket: the SCTP receiver thread is not started"), std::string::npos) << log;
  EXPECT_EQ(server.getSocket(), -1);
}

TEST_F(AssociationRecords, CommUpAppendsRecordsAndLookupFindsTheOldest) {
  socket_pair a, b;
  struct sctp_assoc_change up = comm_up(7, 3, 5);
  sctp::association_ptr first = server.TEST_add_new_association(a.relay_side, 60, &up);
  // The same id a second time adds a record and does not replace the first. The lookup below must
  // still return the first pointer, and the list must hold two.
  sctp::association_ptr second = server.TEST_add_new_association(b.relay_side, 60, &up);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sock_fd, a.relay_side);
  EXPECT_EQ(first->ppid, 60u);
  EXPECT_EQ(first->in_streams, 3);
  EXPECT_EQ(first->out_streams, 5);
  EXPECT_EQ(first->assoc_id, 7u);
  EXPECT_EQ(first->peer_addr_count, 0);  // no SCTP peer behind a UNIX socket
  EXPECT_EQ(server.sctp_is_assoc_in_list(7), first);
  EXPECT_EQ(server.sctp_is_assoc_in_list(8), nullptr);
  EXPECT_EQ(server.association_records().size(), 2u);
}

TEST_F(AssociationRecords, StatesOtherThanCommUpChangeNoRecord) {
  socket_pair a;
  struct sctp_assoc_change up = comm_up(21, 2, 2);
  ASSERT_TRUE(server.TEST_add_new_association(a.relay_side, 60, &up));
  // A null line means that no log text is checked for that state, only the return value and the
  // records afterwards.
  struct state_case {
    uint16_t state;
    uint32_t assoc_id;
    const char* line;
  };
  // Id 99 has no record, so its case shows that a shutdown for an unknown association creates
  // none. State 5 stands for one the server does not handle, and its number must appear in the
  // log.
  const state_case cases[] = {
      {SCTP_COMM_LOST, 21, nullptr},    {SCTP_RESTART, 21, nullptr},  {SCTP_SHUTDOWN_COMP, 99, nullptr},
      {SCTP_CANT_STR_ASSOC, 21, nullptr}, {5, 21, "Unhandled sctp message (5)"},
  };
  for (const state_case& c : cases) {
    std::size_t mark = test_env::log_mark();
    struct sctp_assoc_change change = comm_up(c.assoc_id, 0, 0);
    change.sac_state = c.state;
    // 0 tells the caller to keep the socket; 1, seen in the cluster test below, tells it to close.
    // Even a lost association returns 0 here.
    EXPECT_EQ(server.TEST_handle_assoc_change(a.relay_side, 60, &change), 0) << c.state;
    if (c.line != nullptr) {
      EXPECT_NE(test_env::log_since(mark).find(c.line), std::string::npos) << c.state;
    }
  }
  ASSERT_EQ(server.association_records().size(), 1u);
  // The record still points at its socket after all five notifications: it is
  // TEST_end_association_socket that ends an association, not the state change.
  EXPECT_EQ(server.sctp_is_assoc_in_list(21)->sock_fd, a.relay_side);
}

TEST_F(AssociationRecords, SendThenEndThenRefuse) {
  socket_pair pair;
  struct sctp_assoc_change up = comm_up(11, 2, 2);
  sctp::association_ptr record = server.TEST_add_new_association(pair.relay_side, 60, &up);
  ASSERT_TRUE(record);

  // The length is passed explicitly because the payload begins with a zero byte, which a C string
  // function would take as its end.
  bstring payload = blk2bstr("\x00\x15\x00", 3);
  EXPECT_EQ(server.sctp_send_msg(11, 1, &payload), 0);
  // A successful send leaves the payload with the caller, who must still destroy it.
  EXPECT_NE(payload, nullptr);
  bdestroy_wrapper(&payload);
  char got[16];
  // MSG_DONTWAIT makes a missing message fail the test at once instead of hanging it. It also
  // shows that a send which finds room is written before sctp_send_msg returns. The 16-byte buffer
  // is larger than the message, so a result of 3 is its true size.
  EXPECT_EQ(recv(pair.gnb_side, got, sizeof got, MSG_DONTWAIT), 3);
  EXPECT_EQ(std::memcmp(got, "\x00\x15\x00", 3), 0);
  EXPECT_EQ(record->sent_count, 1u);

  std::size_t mark = test_env::log_mark();
  server.TEST_end_association_socket(pair.relay_side);
  // The shared pointer keeps the record readable after the end, and -1 is what marks it as closed
  // to later sends.
  EXPECT_EQ(record->sock_fd, -1);
  EXPECT_FALSE(is_open(pair.relay_side));
  EXPECT_NE(test_env::log_since(mark).find("[Assoc_id 11, Socket " + std::to_string(pair.relay_side) +
                                           "] Association ended, socket closed"),
            std::string::npos);

  payload = blk2bstr("abc", 3);
  EXPECT_EQ(server.sctp_send_msg(11, 1, &payload), -1);
  // This refusal leaves the payload allocated, while a full queue releases it and nulls the
  // pointer. Callers can run bdestroy_wrapper after both, since it accepts a null bstring.
  EXPECT_NE(payload, nullptr);
  bdestroy_wrapper(&payload);
  EXPECT_NE(test_env::log_since(mark).find("The socket is invalid may be closed (assoc id 11)"), std::string::npos);
  EXPECT_EQ(record->sent_count, 1u);
}

// The close must not depend on finding a record, or a socket whose association never got one would
// leak.
TEST_F(AssociationRecords, SocketWithoutRecordIsClosedWhenItEnds) {
  socket_pair pair;
  server.TEST_end_association_socket(pair.relay_side);
  EXPECT_FALSE(is_open(pair.relay_side));
}

TEST_F(AssociationRecords, SendsThatFindNoRoomWaitInTheirBoundedQueueUntilTheEnd) {
  socket_pair pair;
  // A small send buffer lets the loop below fill it after few messages.
  int small = 4096;
  setsockopt(pair.relay_side, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  struct sctp_assoc_change up = comm_up(12, 2, 2);
  sctp::association_ptr record = server.TEST_add_new_association(pair.relay_side, 60, &up);
  ASSERT_TRUE(record);
  // The gNB reads nothing: fill the relay side's buffer so that no send finds room.
  std::string chunk(1024, 'f');
  // Writes straight to the descriptor, past the server, so these messages do not show in
  // sent_count. The loop ends when the full buffer makes send return -1.
  while (send(pair.relay_side, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }

  // Every send returns at once: queued while the queue has room, then refused.
  std::size_t mark = test_env::log_mark();
  int queued = 0, result = 0;
  bstring payload = nullptr;
  // The cap of 100000 ends the loop should the queue never refuse, so that a missing bound fails
  // the test instead of exhausting memory.
  while (result == 0 && queued < 100000) {
    // Frees the payload of the previous pass, which stays with the caller when the message is
    // queued. On the first pass the pointer is null.
    bdestroy_wrapper(&payload);
    payload = blk2bstr(chunk.data(), static_cast<int32_t>(chunk.size()));
    result = server.sctp_send_msg(12, 1, &payload);
    queued += result == 0;
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(payload, nullptr) << "a refused message is released, as after a failed send";
  // Each waiting message is charged its 1024 bytes plus a fixed overhead, so the whole-number
  // quotient is how many fit. The next one is the refusal that ended the loop.
  EXPECT_EQ(static_cast<std::size_t>(queued), sctp::max_outbound_queue / (chunk.size() + sctp::outbound_message_overhead));
  // One drop, because the loop stops at the first refusal.
  EXPECT_EQ(server.drops().downlink_queue_full, 1u);
  std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("[Socket " + std::to_string(pair.relay_side) + ", Assoc ID 12] Downlink queue full ("),
            std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_NE(log.find("dropped a msg of 1024 bytes on stream 1"), std::string::npos);
  // Queued messages were accepted with 0 but never reached the socket, so they do not count as
  // sent.
  EXPECT_EQ(record->sent_count, 0u);

  // The end of the association drops what waits, and nothing more is queued.
  mark = test_env::log_mark();
  server.TEST_end_association_socket(pair.relay_side);
  // The gNB end read nothing, so no queued message could leave and the number dropped equals the
  // number queued.
  EXPECT_NE(test_env::log_since(mark).find("Association ended: dropped " + std::to_string(queued) +
                                           " queued downlink msgs"),
            std::string::npos)
      << test_env::log_since(mark);
  EXPECT_FALSE(is_open(pair.relay_side));
  payload = blk2bstr(chunk.data(), static_cast<int32_t>(chunk.size()));
  EXPECT_EQ(server.sctp_send_msg(12, 1, &payload), -1);
  bdestroy_wrapper(&payload);
}

TEST_F(AssociationRecords, EndedRecordsAndDescriptorsStayBoundedOverManyReconnects) {
  int descriptors = open_descriptor_count();
  for (uint32_t id = 1; id <= 3000; ++id) {
    // Scoped to one pass, so the gNB end closes each time while the server closes the relay end. A
    // leak on either side would show in the descriptor count below.
    socket_pair pair;
    struct sctp_assoc_change up = comm_up(id, 2, 2);
    ASSERT_TRUE(server.TEST_add_new_association(pair.relay_side, 60, &up));
    server.TEST_end_association_socket(pair.relay_side);
  }
  // Equality needs more reconnects than the limit on ended records. Raise the 3000 if that limit
  // ever grows past it.
  EXPECT_EQ(server.association_records().size(), sctp::max_ended_records);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  // The newest ended records are the ones kept.
  EXPECT_TRUE(server.sctp_is_assoc_in_list(3000));
  EXPECT_FALSE(server.sctp_is_assoc_in_list(1));
}

// Four senders and one reader run against a main thread that adds and ends associations, so
// lookup, sending, listing and closing overlap. The sanitizers get the most from this test; its
// own check is the final comparison of counts.
TEST_F(AssociationRecords, ConcurrentSendsWhileAssociationsComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      uint32_t id = 1 + t;
      while (!stop) {
        bstring payload = blk2bstr("downlink", 8);
        if (server.sctp_send_msg(id, 0, &payload) == 0) ++sent;
        bdestroy_wrapper(&payload);
        // Walks the ids 1 to 8 in a ring: 7 gives 8, and 8 gives 8 % 8 + 1 = 1. The four senders
        // start at 1 to 4.
        id = id % 8 + 1;
      }
    });
  }
  workers.emplace_back([&] {
    while (!stop) {
      for (const auto& record : server.association_records()) (void)record->sent_count.load();
    }
  });

  for (int round = 0; round < 400; ++round) {
    socket_pair pair;
    // Uses the same eight ids as the senders: round 0 gives 1, round 7 gives 8 and round 8 gives 1
    // again.
    struct sctp_assoc_change up = comm_up(1 + round % 8, 2, 2);
    ASSERT_TRUE(server.TEST_add_new_association(pair.relay_side, 60, &up));
    // Gives the senders a chance to use the association before it is ended.
    std::this_thread::yield();
    server.TEST_end_association_socket(pair.relay_side);
    // Closing the gNB side fails any send still waiting on it (EPIPE, never a signal).
  }
  stop = true;
  // Joining first means that no send is still changing the counts when they are added up, and that
  // no thread outlives the locals it holds by reference.
  for (auto& w : workers) w.join();
  long counted = 0;
  for (const auto& record : server.association_records()) counted += record->sent_count;
  // Not equality either for records that are kept: a message that was queued and then dropped
  // returned 0 and is in sent, but not in sent_count.
  EXPECT_LE(counted, sent.load());  // records beyond the kept ones were forgotten
}

}  // namespace

namespace {

// A peer address change as the stack hands it over.
std::vector<uint8_t> path_change_bytes(uint32_t assoc_id, const char* address, int state) {
  struct sctp_paddr_change change;
  std::memset(&change, 0, sizeof change);
  change.spc_type = SCTP_PEER_ADDR_CHANGE;
  change.spc_length = sizeof change;
  change.spc_state = state;
  change.spc_assoc_id = static_cast<sctp_assoc_t>(assoc_id);
  struct sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  if (std::strchr(address, ':') != nullptr) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &v6->sin6_addr);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, address, &v4->sin_addr);
  }
  std::vector<uint8_t> bytes(sizeof change);
  std::memcpy(bytes.data(), &change, sizeof change);
  // Must follow the copy of the whole struct, whose address field is still zero and would
  // overwrite this one.
  std::memcpy(bytes.data() + offsetof(struct sctp_paddr_change, spc_aaddr), &storage, sizeof storage);
  return bytes;
}

// An event that was never counted has no entry and reads as 0. The labels must match as a whole:
// exactly one, equal to the event.
uint64_t path_count(const n2_counters& counts, const std::string& event) {
  for (const auto& [labels, value] : counts.sctp_path_changes.values()) {
    if (labels == std::vector<std::string>{event}) return value;
  }
  return 0;
}

}  // namespace

// A path lost, in doubt or back is one line at warn or info and one count; the quieter changes
// are counted and logged at debug only. None ends the association.
TEST_F(AssociationRecords, EachPathChangeIsLoggedOnceAndCountedByEvent) {
  struct path_case {
    int state;
    const char* address;
    const char* event;
    std::string line;  // at warn or info; empty: a debug line only
  } const cases[] = {
      {SCTP_ADDR_UNREACHABLE, "10.77.1.2", "unreachable", "[Assoc_id 7, Socket 5] Path to 10.77.1.2 is unreachable"},
      {SCTP_ADDR_POTENTIALLY_FAILED, "fd00::2", "potentially_failed",
       "[Assoc_id 7, Socket 5] Path to fd00::2 is potentially failed"},
      {SCTP_ADDR_AVAILABLE, "::ffff:10.77.1.2", "available", "[Assoc_id 7, Socket 5] Path to 10.77.1.2 is available"},
      {SCTP_ADDR_CONFIRMED, "10.77.2.2", "confirmed", ""},
      {SCTP_ADDR_MADE_PRIM, "10.77.2.2", "made_primary", ""},
      {99, "10.77.2.2", "other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::vector<uint8_t> bytes = path_change_bytes(7, c.address, c.state);
    std::size_t mark = test_env::log_mark();
    // Neither socket 5 nor a record for id 7 exists in this server; both numbers are there to be
    // found in the log line.
    EXPECT_EQ(server.TEST_handle_notification(5, bytes.data(), bytes.size()), 0);
    const std::string log = test_env::log_since(mark);
    // The counters last through the whole table, so 1 is right only because no event appears in
    // two cases.
    EXPECT_EQ(path_count(counts, c.event), 1u);
    if (!c.line.empty()) {
      const std::size_t at = log.find(c.line);
      EXPECT_NE(at, std::string::npos) << log;
      // Searches again from one character after the first hit. If there was no hit, npos + 1 wraps
      // to 0 and the second search also finds nothing.
      EXPECT_EQ(log.find(c.line, at + 1), std::string::npos) << log;  // once
    } else {
      EXPECT_EQ(log.find("[warn"), std::string::npos) << log;
      EXPECT_EQ(log.find("[info"), std::string::npos) << log;
    }
  }
  // Cut short: dropped with a line, counted under no event.
  const std::vector<uint8_t> bytes = path_change_bytes(7, "10.77.1.2", SCTP_ADDR_UNREACHABLE);
  std::size_t mark = test_env::log_mark();
  // One byte short of the length the notification itself states. It still returns 0, so a
  // malformed notification does not cost the association its socket.
  EXPECT_EQ(server.TEST_handle_notification(5, bytes.data(), bytes.size() - 1), 0);
  EXPECT_NE(test_env::log_since(mark).find("Dropped a peer address change of"), std::string::npos);
  // Still the 1 from the table above.
  EXPECT_EQ(path_count(counts, "unreachable"), 1u);
}

namespace {

// A cluster instance's server: the layers above see only tagged ids, in both directions.
TEST_F(AssociationRecords, InAClusterTheLayersAboveSeeOnlyTaggedIds) {
  sctp::association_numbering ids(5, 256, 1);  // one number only
  server.set_numbering(&ids);
  std::vector<uint32_t> ended;
  server.set_association_end_handler([&ended](uint32_t id) { ended.push_back(id); });
  // The instance number 5 sits in the top byte and the association number below it: 5 << 24 is
  // 83886080, and with number 1 the id is 83886081 (0x05000001).
  const uint32_t tagged = (5u << 24) | 1;

  socket_pair a, b, c;
  struct sctp_assoc_change up = comm_up(7, 2, 2);
  ASSERT_TRUE(server.TEST_add_new_association(a.relay_side, 60, &up));
  EXPECT_EQ(ids.id_of(7), tagged);

  bstring payload = blk2bstr("\x00\x15\x00", 3);
  EXPECT_EQ(server.sctp_send_msg(tagged, 1, &payload), 0);
  bdestroy_wrapper(&payload);
  char got[16];
  EXPECT_EQ(recv(a.gnb_side, got, sizeof got, MSG_DONTWAIT), 3);
  payload = blk2bstr("abc", 3);
  EXPECT_EQ(server.sctp_send_msg(7, 1, &payload), -1);  // the kernel's id is not shown above
  bdestroy_wrapper(&payload);
  EXPECT_TRUE(server.pause_reads(tagged));
  EXPECT_FALSE(server.pause_reads(7));

  // No number left: the next association is ended, not kept unusable.
  std::size_t mark = test_env::log_mark();
  struct sctp_assoc_change second = comm_up(8, 2, 2);
  // 1 asks the caller to close the socket. Id 7 still holds the single number at this point.
  EXPECT_EQ(server.TEST_handle_assoc_change(b.relay_side, 60, &second), 1);
  EXPECT_NE(test_env::log_since(mark).find("Refused: every association number of this instance is in use"),
            std::string::npos);
  close(b.relay_side);  // the receiver loop would close it on the 1

  server.TEST_end_association_socket(a.relay_side);
  // One call, with the tagged id. The refused association is not reported, as the layers above
  // never learned of it.
  EXPECT_EQ(ended, std::vector<uint32_t>{tagged});
  struct sctp_assoc_change third = comm_up(9, 2, 2);
  EXPECT_EQ(server.TEST_handle_assoc_change(c.relay_side, 60, &third), 0);
  EXPECT_EQ(ids.id_of(9), tagged);  // given again once its association ended
}

}  // namespace
