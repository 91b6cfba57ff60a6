// The association server against real gNB-side sockets on loopback: records, uplink reads,
// downlink sends, the end of associations, and resource use over many associations.

#include "n2_transport/sctp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_frame/logger.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "utils/dynamic_memory_check.h"
#include "utils/ip_address.h"

namespace {

using test_env::open_descriptor_count;

using namespace std::chrono_literals;

using test_env::wait_until;

// Drives a real sctp::sctp_server with SCTP clients on loopback and judges it by what a client
// receives, by the fields of the association records and by the log. Fixture tests start a server
// on a port the kernel picks, connect gnb_peer objects and find the matching record by the peer's
// port. The server reads on a thread of its own, so results are polled for within a time limit.
// Log checks first take a mark, which keeps earlier output from satisfying them. Two helper
// classes change kernel-wide settings and undo that when destroyed.
bool log_shows(std::size_t mark, const std::string& text) {
  return wait_until([&] { return test_env::log_since(mark).find(text) != std::string::npos; });
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". A dash line one character longer than the one sought would therefore count as
// two.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A message of `size` bytes that starts with its number, to check the order of arrival.
std::string numbered(int i, std::size_t size) {
  // `size` must be at least the number of digits, because the subtraction below is unsigned and
  // would wrap to a huge length. numbered(7, 5) gives "7....".
  std::string text = std::to_string(i);
  return text + std::string(size - text.size(), '.');
}

// CPU time of the whole process, in milliseconds.
long process_cpu_ms() {
  // RUSAGE_SELF adds up all threads, the test's own included. Microseconds of user and system time
  // are summed before the division, so 600 and 700 together give 1 ms and not 0.
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

// The receiver thread uses no CPU while nothing arrives: a spinning loop would burn the
// whole window. This measures CPU, not elapsed time.
void expect_receiver_idle() {
  long before = process_cpu_ms();
  std::this_thread::sleep_for(300ms);
  // A loop that spins would use close to the full 300 ms. The limit of 100 leaves room for the
  // test's other threads, which the figure includes.
  EXPECT_LT(process_cpu_ms() - before, 100) << "the receiver keeps the CPU busy";
}

// A gNB: one one-to-one SCTP association to the relay.
class gnb_peer {
 public:
  // Like a gNB, retries while the relay's accept queue is full and refuses the association.
  // `local_address`: the one address the gNB's side binds (none: the stack's choice).
  gnb_peer(uint16_t port, uint16_t out_streams = 10, uint16_t max_in_streams = 10,
           const char* local_address = nullptr)
      : local_address(local_address) {
    // `errno` in the loop condition is still the one connect() set, since open() returns straight
    // after a failed connect(). Any error other than a refusal ends the loop at once and leaves
    // `connected` false.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      // Every attempt makes a new socket, so the refused one is closed first; otherwise retries
      // would leak descriptors, which some tests count. On the first pass `fd` is still -1.
      if (fd >= 0) {
        close(fd);
        std::this_thread::sleep_for(1ms);
      }
      connected = open(port, out_streams, max_in_streams);
    } while (!connected && errno == ECONNREFUSED && std::chrono::steady_clock::now() < deadline);
    // The port is what tells this gNB from others at the same address: record_of() compares it
    // with the port in the server's record.
    struct sockaddr_in local;
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    local_port = ntohs(local.sin_port);
  }

  bool open(uint16_t port, uint16_t out_streams, uint16_t max_in_streams) {
    fd = socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
    if (fd < 0) return false;
    struct sctp_initmsg init;
    std::memset(&init, 0, sizeof init);
    // These limits travel in the INIT chunk, so they must be set before connect(). For each
    // direction the association uses the smaller of the sender's outbound count and the receiver's
    // inbound limit.
    init.sinit_num_ostreams = out_streams;
    init.sinit_max_instreams = max_in_streams;
    setsockopt(fd, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    struct sctp_event_subscribe events;
    std::memset(&events, 0, sizeof events);
    // receive() depends on this: the stream and the payload protocol identifier are filled in for
    // subscribed sockets only.
    events.sctp_data_io_event = 1;
    setsockopt(fd, IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof events);
    // Only the address is fixed here. The port stays zero, so the kernel still picks one.
    // shaped_path selects packets by this source address, which is why it is bound before
    // connecting.
    if (local_address != nullptr) {
      struct sockaddr_in local;
      std::memset(&local, 0, sizeof local);
      local.sin_family = AF_INET;
      inet_pton(AF_INET, local_address, &local.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    struct sockaddr_in relay;
    std::memset(&relay, 0, sizeof relay);
    relay.sin_family = AF_INET;
    relay.sin_port = htons(port);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0;
  }
  ~gnb_peer() {
    if (fd >= 0) close(fd);
  }

  // Returns the number of bytes taken, or -1 with `errno` set. `ppid` is given in host order and
  // converted here, so callers write 60 or 61 as the server logs them.
  int send(const std::string& bytes, uint16_t stream, uint32_t ppid = 60) {
    return sctp_sendmsg(fd, bytes.data(), bytes.size(), nullptr, 0, htonl(ppid), 0, stream, 0, 0);
  }

  struct message {
    std::string bytes;
    uint16_t stream = 0;
    uint32_t ppid = 0;
  };
  // One whole message, waiting at most `bound`; false on time-out or end of association.
  bool receive(message& out, int bound_ms = 10000) {
    out = message();
    // The stack may deliver a message in several pieces; they are appended until one carries
    // MSG_EOR. `bound_ms` applies to each poll, so a message in three pieces can take up to three
    // times as long. After a false result `out` may hold the pieces read so far.
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, bound_ms) != 1) return false;
      char buffer[70000];
      struct sctp_sndrcvinfo info;
      std::memset(&info, 0, sizeof info);
      int flags = 0;
      int n = sctp_recvmsg(fd, buffer, sizeof buffer, nullptr, nullptr, &info, &flags);
      if (n <= 0) return false;
      out.bytes.append(buffer, n);
      out.stream = info.sinfo_stream;
      out.ppid = ntohl(info.sinfo_ppid);
      if (flags & MSG_EOR) return true;
    }
  }

  void abort_association() {
    // Lingering switched on with a time of zero makes close() send an ABORT and discard unsent
    // data, where a plain close() would start a graceful shutdown.
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
    // Keeps the destructor from closing the same number again, which by then may belong to another
    // socket of this process.
    fd = -1;
  }
  void close_association() {
    close(fd);
    fd = -1;
  }

  const char* local_address = nullptr;
  int fd = -1;
  bool connected = false;
  uint16_t local_port = 0;
};

// Shapes the loopback path of the packets from one source address with the kernel's traffic
// control: a link MTU of 1500 (so that a large message travels in many chunks), a slow rate,
// and, on cut(), the loss of every packet, as when a gNB's link dies. Undone when destroyed.
class shaped_path {
 public:
  // Needs the right to administer the network, and changes the loopback interface for every
  // process on the machine. The first tc or ip command that fails leaves `ok` false; the
  // destructor runs its undo commands in either case.
  explicit shaped_path(const std::string& source) {
    // The modules sit with the SCTP ones of the sandbox's kernel.
    for (const char* module : {"sch_prio", "sch_netem", "cls_u32"}) {
      // The command ends in `true` and its result is not used, because a module may be loaded
      // already or built into the kernel. Whether shaping works is decided by the tc commands
      // below. `sort -V` with `tail` picks the directory of the highest kernel version.
      run(std::string("m=$(ls -d /usr/lib/uml/modules/*/kernel 2>/dev/null | sort -V | tail -n 1); "
                      "[ -z \"$m\" ] || insmod \"$m/net/sched/") + module + ".ko\" 2>/dev/null; true");
    }
    // The prio queue 1: has three bands by default. The slow netem queue is attached to the third,
    // 1:3, and the filter sends packets from `source` there, while other packets of ordinary
    // priority go through a different band at full speed.
    ok = run("ip link set lo mtu 1500") && run("tc qdisc add dev lo root handle 1: prio") &&
         run("tc qdisc add dev lo parent 1:3 handle 30: netem rate 2mbit") &&
         run("tc filter add dev lo parent 1: protocol ip u32 match ip src " + source + "/32 flowid 1:3");
  }
  ~shaped_path() {
    run("tc qdisc del dev lo root");
    run("ip link set lo mtu 65536");
  }
  // Changes the netem queue that the constructor attached, so it needs that queue to exist.
  // Packets towards the source still pass, but its data and acknowledgements no longer get out.
  bool cut() { return run("tc qdisc change dev lo parent 1:3 handle 30: netem loss 100%"); }

  bool ok = false;

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
};

// The sandbox kernel's limit on the memory of all SCTP sockets together (pages: low,
// pressure, hard), set for the life of the object and restored when destroyed.
class sctp_memory_limit {
 public:
  // The old value is read before the new one is written. If it cannot be read, nothing is written,
  // so `ok` also means that there is a change to undo.
  explicit sctp_memory_limit(const std::string& pages) {
    std::ifstream in(path);
    std::getline(in, saved);
    ok = !saved.empty() && write(pages);
  }
  ~sctp_memory_limit() { restore(); }
  // A test may call this early to end the shortage while its gNBs are still connected. Clearing
  // `ok` turns the destructor's later call into a no-op.
  void restore() {
    if (ok) write(saved);
    ok = false;
  }

  bool ok = false;

 private:
  static bool write(const std::string& text) {
    std::ofstream out(path);
    out << text << "\n";
    // The text sits in the stream's buffer until close() flushes it, so a refusal by the kernel
    // shows up only afterwards. Testing fail() before this would miss it.
    out.close();
    return !out.fail();
  }
  static constexpr const char* path = "/proc/sys/net/sctp/sctp_mem";
  std::string saved;
};

// Peer addresses can be of either family. Whatever is not AF_INET is read as IPv6, so the entry
// must be one of the two.
uint16_t port_of(const sockaddr* entry) {
  if (entry->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(entry)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(entry)->sin6_port);
}

// Gives each test its own server, already receiving on a free loopback port, with counters that
// start afresh. Tests that need other settings or another handler build their server themselves,
// outside this fixture.
class SctpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel choose a free port, so that tests do not collide. The real one has to
    // be read from the socket before a gNB can connect.
    server = std::make_unique<sctp::sctp_server>("127.0.0.1", 0, counts);
    struct sockaddr_in6 bound;
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(server->getSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    port = ntohs(bound.sin6_port);  // same offset in both families
    server->start_receive(server.get(), test_env::relay_uplink());
  }

  // The live record of the association that `gnb` opened, once it has come up.
  sctp::association_ptr record_of(const gnb_peer& gnb) {
    sctp::association_ptr found;
    // connect() can return before the receiver thread has added the record, hence the wait. Ended
    // associations stay in the list with a socket of -1 and are skipped, as an old record may
    // carry the same port. When the wait runs out the result is null, so callers assert it.
    wait_until([&] {
      for (const auto& record : server->association_records()) {
        if (record->sock_fd != -1 && record->peer_addr_count > 0 &&
            port_of(record->peer_addr_list) == gnb.local_port) {
          found = record;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Every one of `count` numbered downlinks reaches `gnb` in order, and is counted as sent.
  static void expect_numbered_in_order(gnb_peer& gnb, const sctp::association_ptr& record, int count,
                                       std::size_t size) {
    // The index is part of each message's text, so a lost, repeated or swapped message fails at
    // the first wrong position. A fatal failure here returns from this helper only; a caller with
    // further steps has to check for it.
    for (int i = 0; i < count; ++i) {
      gnb_peer::message got;
      ASSERT_TRUE(gnb.receive(got)) << i << " of " << count;
      ASSERT_EQ(got.bytes, numbered(i, size));
    }
    // The gNB can hold the last message before the server has raised its count, so the count is
    // waited for.
    EXPECT_TRUE(wait_until([&] { return record->sent_count == static_cast<uint32_t>(count); }))
        << record->sent_count << " of " << count;
  }

  std::size_t live_records() {
    std::size_t n = 0;
    // The length of the list will not do as a count, because ended associations keep their record
    // with a socket of -1. The comparison adds 1 for a live record and 0 for an ended one.
    for (const auto& record : server->association_records()) n += record->sock_fd != -1;
    return n;
  }

  // Declared before `server` and so destroyed after it: the counters passed to the server's
  // constructor still exist while the server shuts down.
  n2_counters counts;
  std::unique_ptr<sctp::sctp_server> server;
  uint16_t port = 0;
};

TEST_F(SctpServerTest, AssociationComingUpMakesARecordWithItsStreamsAndAddresses) {
  std::size_t mark = test_env::log_mark();
  // Directions swap between the two sides: the gNB's 5 outbound streams are the relay's inbound
  // ones, and its inbound limit of 7 caps what the relay may send on.
  gnb_peer gnb(port, 5, 7);
  ASSERT_TRUE(gnb.connected);
  sctp::association_ptr record = record_of(gnb);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ppid, 60u);
  EXPECT_EQ(record->in_streams, 5);
  EXPECT_EQ(record->out_streams, 7);
  EXPECT_GE(record->peer_addr_count, 1);
  EXPECT_EQ(record->recv_count, 0u);
  EXPECT_EQ(record->sent_count, 0u);

  std::string log = test_env::log_since(mark);
  std::string added = "Add new association with id (" + std::to_string(record->assoc_id) + ")";
  std::size_t at = log.find(added);
  ASSERT_NE(at, std::string::npos) << log;
  // The local block has no closing dashes; the peer block has.
  std::size_t local = log.find("Local addresses:", at);
  // Searching on from the previous hit also checks the order of the blocks. If the local heading
  // is missing, `local` is npos, this search finds nothing either, and the assertions below stop
  // the test before substr() is given a bad position.
  std::size_t peer = log.find("Peer addresses:", local);
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(peer, std::string::npos);
  EXPECT_EQ(count_of(log.substr(at, peer - at), "----------------------"), 2u) << log;
  EXPECT_EQ(count_of(log.substr(peer), "----------------------"), 1u) << log;
  EXPECT_NE(log.find("127.0.0.1", peer), std::string::npos) << log;
}

TEST_F(SctpServerTest, UplinkMessagesAreHandedOnWholeUpToTheBound) {
  gnb_peer gnb(port);
  ASSERT_TRUE(gnb.connected);
  sctp::association_ptr record = record_of(gnb);
  ASSERT_TRUE(record);

  // The three neighbours around 10240 would show a message being cut or split at that size. The
  // last entry is the largest message handed on; the next test sends one byte more.
  const int sizes[] = {1, 10239, 10240, 10241, 30000, 65535, sctp::max_message_size};
  for (int size : sizes) {
    std::size_t mark = test_env::log_mark();
    ASSERT_EQ(gnb.send(std::string(size, 'x'), 2), size) << std::strerror(errno);
    std::string line = "[Assoc_id " + std::to_string(record->assoc_id) + ", Socket " +
                       std::to_string(record->sock_fd) + "] Received a msg (length " + std::to_string(size) +
                       ") from port " + std::to_string(gnb.local_port) + ", on stream 2, PPID 60 ****";
    EXPECT_TRUE(log_shows(mark, line)) << size << "\n" << test_env::log_since(mark);
    // The wait above saw a line with the full length. This count rules out that parts of the same
    // message were logged as messages as well.
    EXPECT_EQ(count_of(test_env::log_since(mark), "Received a msg"), 1u) << "pieces for " << size;
  }
  EXPECT_EQ(record->recv_count, sizeof sizes / sizeof sizes[0]);
}

TEST_F(SctpServerTest, OverlongMessageIsDroppedWholeAndTheNextOneStillArrives) {
  gnb_peer gnb(port);
  ASSERT_TRUE(gnb.connected);
  // Room for the whole message in the gNB's send buffer. Without it the send might fail on the
  // gNB's side and the relay would not be tested at all.
  int bigger = 16 * 65536;
  setsockopt(gnb.fd, SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger);
  sctp::association_ptr record = record_of(gnb);
  ASSERT_TRUE(record);

  std::size_t mark = test_env::log_mark();
  const int too_long = sctp::max_message_size + 1;
  ASSERT_EQ(gnb.send(std::string(too_long, 'y'), 1), too_long) << std::strerror(errno);
  // Sent on the same stream, so SCTP delivers it after the overlong one. Once its line is in the
  // log, the server has dealt with the overlong message and the log can be checked without another
  // wait.
  ASSERT_EQ(gnb.send("after", 1), 5);
  EXPECT_TRUE(log_shows(mark, "Received a msg (length 5)"));
  std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("Dropped a msg of " + std::to_string(too_long) + " bytes on stream 1"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "Received a msg"), 1u) << log;
}

// Data chunks that the relay's side of an association has received so far.
uint64_t chunks_received(int relay_fd) {
  // Adds ordered and unordered data chunks. A failing getsockopt(), as on a socket number of -1
  // after the association has ended, gives 0, so a caller waiting for a higher count runs into its
  // time-out.
  struct sctp_assoc_stats stats;
  std::memset(&stats, 0, sizeof stats);
  socklen_t length = sizeof stats;
  if (getsockopt(relay_fd, IPPROTO_SCTP, SCTP_GET_ASSOC_STATS, &stats, &length) != 0) return 0;
  return stats.sas_iodchunks + stats.sas_iuodchunks;
}

TEST_F(SctpServerTest, AGnbGoingSilentInTheMiddleOfALargeMessageHoldsUpNoOtherGnb) {
  shaped_path path("127.0.0.2");
  ASSERT_TRUE(path.ok) << "traffic control is not available";
  // A receive buffer well below the message, for the associations accepted from here on.
  const int relay_buffer = 65536;
  ASSERT_EQ(setsockopt(server->getSocket(), SOL_SOCKET, SO_RCVBUF, &relay_buffer, sizeof relay_buffer), 0);
  // Only `slow` binds the address whose path is shaped. `other` leaves its address to the stack
  // and keeps a fast path, so any delay it suffers comes from the server.
  gnb_peer slow(port, 10, 10, "127.0.0.2"), other(port);
  ASSERT_TRUE(slow.connected) << std::strerror(errno);
  ASSERT_TRUE(other.connected);
  sctp::association_ptr slow_record = record_of(slow);
  ASSERT_TRUE(slow_record);
  ASSERT_TRUE(record_of(other));
  int bigger = 1 << 20;
  ASSERT_EQ(setsockopt(slow.fd, SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger), 0);

  // A message larger than the relay's receive window travels slowly, in chunks of the link's
  // MTU; the stack hands it over in pieces. Once far more than the window has reached the
  // relay's side (so the relay is reading pieces), the slow gNB's link dies.
  std::size_t mark = test_env::log_mark();
  const std::size_t size = 400000;
  ASSERT_EQ(slow.send(std::string(size, 's'), 3), static_cast<int>(size)) << std::strerror(errno);
  // 2 * 65536 / 1452 gives 90 chunks; 1452 is what a 1500-byte packet holds after 20 bytes of IP
  // header, 12 of SCTP header and 16 of chunk header. The wait ends above 190 chunks, more than
  // the window could hold unread. The whole message needs 276, so it is still incomplete when the
  // link is cut.
  const uint64_t window_chunks = 2 * relay_buffer / 1452;  // the stack doubles the buffer asked for
  ASSERT_TRUE(wait_until([&] { return chunks_received(slow_record->sock_fd) > window_chunks + 100; }, 30s))
      << chunks_received(slow_record->sock_fd);
  ASSERT_TRUE(path.cut());

  // Every message of the other gNB is still read, one after the other.
  for (int i = 0; i < 5; ++i) {
    const std::string text = "other " + std::to_string(i);
    ASSERT_EQ(other.send(text, 1), static_cast<int>(text.size()));
    ASSERT_TRUE(log_shows(mark, "Received a msg (length " + std::to_string(text.size()) + ")"))
        << i << "\n" << test_env::log_since(mark);
    // All five texts have the same length and so give the same log line; without a new mark the
    // next round would match this one's. It also means that the drop line awaited below must come
    // after these messages, which were thus served while the partial one was pending.
    mark = test_env::log_mark();
  }

  // Once its next piece is overdue, the partial message is dropped with its line; the other
  // gNB is served as before.
  EXPECT_TRUE(wait_until(
      [&] { return test_env::log_since(mark).find("Dropped a partly read msg of ") != std::string::npos; },
      sctp::piece_timeout + 10s));
  std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find(" bytes on stream 3: no piece for " + std::to_string(sctp::piece_timeout.count()) + " ms"),
            std::string::npos) << log;
  EXPECT_EQ(server->drops().partial_timed_out, 1u);
  ASSERT_EQ(other.send("after", 1), 5);
  EXPECT_TRUE(log_shows(mark, "Received a msg (length 5)"));
}

TEST_F(SctpServerTest, ForeignPpidIsRefusedButCounted) {
  gnb_peer gnb(port);
  ASSERT_TRUE(gnb.connected);
  sctp::association_ptr record = record_of(gnb);
  ASSERT_TRUE(record);
  std::size_t mark = test_env::log_mark();
  ASSERT_EQ(gnb.send("abc", 0, 61), 3);
  EXPECT_TRUE(log_shows(mark, "Received data from peer with unsolicited PPID (61), expecting (60)"));
  // `recv_count` goes up for a message that was read, even if it is then refused and not handed
  // on.
  EXPECT_EQ(record->recv_count, 1u);
  EXPECT_EQ(test_env::log_since(mark).find("Received a msg"), std::string::npos);
}

TEST_F(SctpServerTest, KernelRefusesAnEmptyMessage) {
  // SCTP has no empty DATA chunk: an empty send fails at the gNB and nothing reaches the relay.
  gnb_peer gnb(port);
  ASSERT_TRUE(gnb.connected);
  ASSERT_TRUE(record_of(gnb));
  std::size_t mark = test_env::log_mark();
  EXPECT_EQ(gnb.send("", 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // Serves as a fence: on the same stream it would arrive after the empty message. Had that one
  // got through, the count below would be 2.
  ASSERT_EQ(gnb.send("z", 0), 1);
  EXPECT_TRUE(log_shows(mark, "Received a msg (length 1)"));
  EXPECT_EQ(count_of(test_env::log_since(mark), "Received a msg"), 1u);
}

TEST_F(SctpServerTest, SendDeliversBytesStreamAndPpid) {
  gnb_peer gnb(port, 10, 10);
  ASSERT_TRUE(gnb.connected);
  sctp::association_ptr record = record_of(gnb);
  ASSERT_TRUE(record);

  std::size_t mark = test_env::log_mark();
  // The zero bytes at the start and in the middle show that the length decides what is sent, not a
  // terminator.
  const char bytes[] = {0x00, 0x15, 0x00, 0x33};
  bstring payload = blk2bstr(bytes, 4);
  // The string is passed by address because a call may take it away. After a success it is still
  // the caller's to destroy; the next test shows failures that set the pointer to null.
  EXPECT_EQ(server->sctp_send_msg(record->assoc_id, 3, &payload), 0);
  EXPECT_NE(payload, nullptr);
  gnb_peer::message got;
  ASSERT_TRUE(gnb.receive(got));
  EXPECT_EQ(got.bytes, std::string(bytes, 4));
  EXPECT_EQ(got.stream, 3);
  EXPECT_EQ(got.ppid, 60u);
  EXPECT_EQ(record->sent_count, 1u);
  std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("[Socket " + std::to_string(record->sock_fd) + ", Assoc ID " + std::to_string(record->assoc_id) +
                     "] Sending buffer "),
            std::string::npos);
  EXPECT_NE(log.find(" of 4 bytes on stream 3 with ppid 60"), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully sent 4 bytes on stream 3"), std::string::npos) << log;
  bdestroy_wrapper(&payload);

  // The largest message the relay reads is also sent whole.
  payload = blk2bstr(std::string(65535, 'q').data(), 65535);
  // Streams are numbered from 0, so 9 is the last one that the gNB's inbound limit of 10 allows.
  EXPECT_EQ(server->sctp_send_msg(record->assoc_id, 9, &payload), 0);
  ASSERT_TRUE(gnb.receive(got));
  EXPECT_EQ(got.bytes.size(), 65535u);
  EXPECT_EQ(got.stream, 9);
  bdestroy_wrapper(&payload);
}

TEST_F(SctpServerTest, SendFailuresAndWhatBecomesOfTheMessage) {
  gnb_peer gnb(port, 10, 4);
  ASSERT_TRUE(gnb.connected);
  sctp::association_ptr record = record_of(gnb);
  ASSERT_TRUE(record);
  // The gNB's inbound limit of 4 caps the relay's streams at 0 to 3, which makes stream 4 in the
  // table below the first invalid one.
  ASSERT_EQ(record->out_streams, 4);
  const std::string fd = std::to_string(record->sock_fd);

  // One way for a send to fail: `line` must appear in the log, and `message_kept` says whether the
  // caller's pointer is still set after the call.
  struct failure {
    const char* name;
    uint32_t assoc_id;
    uint16_t stream;
    bool with_message;
    std::string line;
    bool message_kept;
  };
  const uint32_t unknown = record->assoc_id + 1000;
  // The logged ppid is 60 already in network order, printed as a host number: 0x0000003C becomes
  // 0x3C000000, which is 1006632960 on a little-endian machine. The successful send above logs it
  // as 60.
  const failure cases[] = {
      {"unknown association", unknown, 0, true,
       "This assoc id (" + std::to_string(unknown) + ") has not been fount in list", true},
      {"stream at the outbound count", record->assoc_id, 4, true,
       "[Socket " + fd + "] Send stream 4, ppid 1006632960, len 3 failed (", false},
      {"missing message", record->assoc_id, 0, false,
       "[Socket " + fd + "] Send stream 0, ppid 1006632960, len 0 failed (", false},
  };
  for (const failure& c : cases) {
    std::size_t mark = test_env::log_mark();
    bstring payload = c.with_message ? blk2bstr("abc", 3) : nullptr;
    EXPECT_EQ(server->sctp_send_msg(c.assoc_id, c.stream, &payload), -1) << c.name;
    EXPECT_EQ(payload != nullptr, c.message_kept && c.with_message) << c.name;
    EXPECT_NE(test_env::log_since(mark).find(c.line), std::string::npos) << c.name << "\n" << test_env::log_since(mark);
    bdestroy_wrapper(&payload);
  }
  EXPECT_EQ(record->sent_count, 0u);
}

// The parameter selects how the gNB leaves: true aborts the association, false closes it
// gracefully. Both must leave the server in the same state.
class AssociationEnd : public SctpServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AssociationEnd, MarksTheRecordClosesTheSocketAndLeavesTheReceiverIdle) {
  const bool abort = GetParam();
  // Taken before the gNB exists. Both ends of the association live in this process, so it costs
  // two descriptors, the client's and the accepted one, and the count returns to this value only
  // when both are closed.
  int descriptors = open_descriptor_count();
  auto gnb = std::make_unique<gnb_peer>(port);
  ASSERT_TRUE(gnb->connected);
  sctp::association_ptr record = record_of(*gnb);
  ASSERT_TRUE(record);
  const uint32_t id = record->assoc_id;
  // Copied now, because the record's own value turns to -1 when the association ends, while the
  // log line names the old number.
  const int socket_number = record->sock_fd;

  std::size_t mark = test_env::log_mark();
  if (abort) {
    gnb->abort_association();
  } else {
    gnb->close_association();
  }
  ASSERT_TRUE(wait_until([&] { return record->sock_fd == -1; }));
  EXPECT_TRUE(log_shows(mark, "[Assoc_id " + std::to_string(id) + ", Socket " + std::to_string(socket_number) +
                                  "] Association ended, socket closed"));
  // A graceful end is seen at the peer's SHUTDOWN, an abort as the association's loss.
  std::string log = test_env::log_since(mark);
  EXPECT_EQ(log.find("SCTP Shutdown Event received") != std::string::npos, !abort) << log;
  EXPECT_EQ(log.find("Dropped a notification"), std::string::npos) << log;
  gnb.reset();
  EXPECT_TRUE(wait_until([&] { return open_descriptor_count() == descriptors; }))
      << open_descriptor_count() << " descriptors open, " << descriptors << " before";

  mark = test_env::log_mark();
  bstring payload = blk2bstr("abc", 3);
  // The ended association is still found by its id, so this send fails because its socket is
  // closed and not as an unknown id. The message stays with the caller.
  EXPECT_EQ(server->sctp_send_msg(id, 0, &payload), -1);
  EXPECT_NE(payload, nullptr);
  bdestroy_wrapper(&payload);
  EXPECT_NE(test_env::log_since(mark).find("The socket is invalid may be closed (assoc id " + std::to_string(id) + ")"),
            std::string::npos);
  expect_receiver_idle();
}

INSTANTIATE_TEST_SUITE_P(CloseOrAbort, AssociationEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "abort" : "shutdown"; });

TEST_F(SctpServerTest, SendsRacingTheEndOfTheirAssociationFailCleanly) {
  auto gnb = std::make_unique<gnb_peer>(port);
  ASSERT_TRUE(gnb->connected);
  sctp::association_ptr record = record_of(*gnb);
  ASSERT_TRUE(record);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      // A failed send does not end the loop, so the threads keep calling before, during and after
      // the end of the association.
      while (!stop) {
        bstring payload = blk2bstr("downlink", 8);
        // A result of 0 means that the message was taken: it was either sent at once or put in the
        // queue. The sum at the end of the test relies on this.
        if (server->sctp_send_msg(record->assoc_id, 1, &payload) == 0) ++sent;
        bdestroy_wrapper(&payload);
      }
    });
  }
  // Makes sure that the senders are well under way when the association is cut, so that the abort
  // falls among running calls.
  ASSERT_TRUE(wait_until([&] { return sent > 100; }));
  gnb->abort_association();
  ASSERT_TRUE(wait_until([&] { return record->sock_fd == -1; }));
  stop = true;
  for (auto& t : senders) t.join();
  // Every message taken was either sent and counted, or queued and dropped with its end.
  EXPECT_TRUE(wait_until([&] { return record->sent_count + server->drops().downlink_queued_unsent == static_cast<uint64_t>(sent.load()); }))
      << record->sent_count << " sent, " << server->drops().downlink_queued_unsent << " dropped, of " << sent;
}

TEST_F(SctpServerTest, DownlinksToAGnbThatStopsReadingWaitInOrderThenOverflowAtOnce) {
  gnb_peer gnb(port);
  ASSERT_TRUE(gnb.connected);
  sctp::association_ptr record = record_of(gnb);
  ASSERT_TRUE(record);
  std::size_t mark = test_env::log_mark();
  // The gNB reads nothing: its window and the relay's send buffer fill, then the messages
  // wait in the association's queue, and once that is full a send fails at once.
  int accepted = 0, result = 0;
  // The cap ends the loop even if the queue were never to fill; the check of `result` below then
  // fails.
  while (result == 0 && accepted < 100000) {
    const std::string block = numbered(accepted, 8000);
    bstring payload = blk2bstr(block.data(), static_cast<int32_t>(block.size()));
    result = server->sctp_send_msg(record->assoc_id, 1, &payload);
    bdestroy_wrapper(&payload);
    // Adds 1 only for a message that was taken. `accepted` is thus also the number of the next
    // block, and the refused one is left out of what the gNB must receive.
    accepted += result == 0;
  }
  EXPECT_EQ(result, -1);
  std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("Downlink queue full ("), std::string::npos);
  // A stack that has no room (EAGAIN) must lead to queueing. The sender sees a failure only from
  // the full queue, not from the socket.
  EXPECT_EQ(log.find("failed (Resource temporarily unavailable"), std::string::npos);

  // Once the gNB reads again, everything that was taken arrives, in order, and is counted.
  ASSERT_NO_FATAL_FAILURE(expect_numbered_in_order(gnb, record, accepted, 8000));
  bstring payload = blk2bstr("next", 4);
  // The queue that refused a message before takes new ones again after it has drained.
  EXPECT_EQ(server->sctp_send_msg(record->assoc_id, 1, &payload), 0);
  bdestroy_wrapper(&payload);
  gnb_peer::message got;
  ASSERT_TRUE(gnb.receive(got));
  EXPECT_EQ(got.bytes, "next");
}

TEST_F(SctpServerTest, DownlinksTheStackRefusesDespiteReportedRoomWaitWithoutSpinning) {
  gnb_peer healthy(port);
  ASSERT_TRUE(healthy.connected);
  sctp::association_ptr healthy_record = record_of(healthy);
  ASSERT_TRUE(healthy_record);
  // One page for each threshold is far below what the stalled gNBs use up. The object puts the old
  // values back even if an assertion below leaves the test early.
  sctp_memory_limit limit("1 1 1");
  if (!limit.ok) GTEST_SKIP() << "the SCTP memory limit cannot be set here";

  // gNBs that stop reading use the stack's SCTP memory up. It then refuses a send to the
  // healthy gNB (EAGAIN) yet reports its socket writable: the downlink waits in the queue.
  std::vector<std::unique_ptr<gnb_peer>> stalled;
  int to_healthy = 0;
  // Each turn adds one stalled gNB and then probes the healthy one with a single message. While
  // the stack takes the probes, its sent count equals `to_healthy`; the loop ends when the count
  // lags behind, meaning that a probe is queued, or at 32 gNBs.
  while (healthy_record->sent_count == static_cast<uint32_t>(to_healthy) && stalled.size() < 32) {
    stalled.push_back(std::make_unique<gnb_peer>(port));
    ASSERT_TRUE(stalled.back()->connected);
    sctp::association_ptr record = record_of(*stalled.back());
    ASSERT_TRUE(record);
    // Below the smallest send buffer the stack shrinks a socket to under memory pressure:
    // a larger message could be refused outright (EMSGSIZE) instead of waiting.
    const std::string block(4000, 'x');
    // Sends until one message is left waiting: as long as everything taken has also been sent, the
    // two counts agree. If the fourth message is queued, `taken` is 4 and `sent_count` is 3, and
    // the loop stops.
    for (uint32_t taken = 0; record->sent_count == taken && taken < 1000; ++taken) {
      bstring payload = blk2bstr(block.data(), static_cast<int32_t>(block.size()));
      ASSERT_EQ(server->sctp_send_msg(record->assoc_id, 1, &payload), 0);
      bdestroy_wrapper(&payload);
    }
    const std::string message = numbered(to_healthy, 4000);
    bstring payload = blk2bstr(message.data(), static_cast<int32_t>(message.size()));
    ASSERT_EQ(server->sctp_send_msg(healthy_record->assoc_id, 1, &payload), 0);
    bdestroy_wrapper(&payload);
    ++to_healthy;
  }
  // If the shortage never came about, no downlink is waiting and the measurement below would prove
  // nothing, so the test stops here.
  ASSERT_LT(healthy_record->sent_count, static_cast<uint32_t>(to_healthy))
      << "the stack took every downlink with " << stalled.size() << " gNBs not reading";

  // While it waits, the receiver asks again now and then, not at every turn of its loop.
  const auto start = std::chrono::steady_clock::now();
  const long cpu_before = process_cpu_ms();
  std::this_thread::sleep_for(1s);
  const long cpu_ms = process_cpu_ms() - cpu_before;
  const auto waited_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The limit is a fifth of the time that really passed, so a sleep that overruns does not distort
  // it: 1000 ms allow less than 200 ms of CPU.
  EXPECT_LT(cpu_ms, waited_ms / 5) << cpu_ms << " ms of CPU in " << waited_ms << " ms";
  // Confirms that a downlink was still queued at the end of the pause, so the CPU time was
  // measured while the receiver had one to retry.
  EXPECT_LT(healthy_record->sent_count, static_cast<uint32_t>(to_healthy));

  // Once the memory is back, everything taken arrives, in order.
  limit.restore();
  expect_numbered_in_order(healthy, healthy_record, to_healthy, 4000);
}

TEST_F(SctpServerTest, PausedReadsLeaveMessagesWaitingUntilResumed) {
  gnb_peer paused(port), other(port);
  ASSERT_TRUE(paused.connected);
  ASSERT_TRUE(other.connected);
  sctp::association_ptr paused_record = record_of(paused);
  ASSERT_TRUE(paused_record);
  ASSERT_TRUE(record_of(other));
  EXPECT_FALSE(server->pause_reads(paused_record->assoc_id + 1000));

  std::size_t mark = test_env::log_mark();
  ASSERT_TRUE(server->pause_reads(paused_record->assoc_id));
  ASSERT_TRUE(server->pause_reads(paused_record->assoc_id));  // a flag, not a count
  ASSERT_EQ(paused.send("held", 1), 4);
  ASSERT_EQ(other.send("other", 1), 5);
  // The other gNB's message was sent later and still gets through. The receiver is therefore
  // running, and the held message is missing because of the pause.
  EXPECT_TRUE(log_shows(mark, "Received a msg (length 5)"));
  // The paused socket has unread data and stays readable. A receiver that still polled it for
  // input would wake again and again, which would show up as CPU time.
  expect_receiver_idle();
  EXPECT_EQ(test_env::log_since(mark).find("Received a msg (length 4)"), std::string::npos);
  EXPECT_EQ(paused_record->recv_count, 0u);

  // One resume is enough after two pauses.
  ASSERT_TRUE(server->resume_reads(paused_record->assoc_id));
  EXPECT_TRUE(log_shows(mark, "Received a msg (length 4)"));
  EXPECT_EQ(paused_record->recv_count, 1u);
}

TEST_F(SctpServerTest, ServesMoreThan1024AssociationsAtOnce) {
  // Both ends of every association are in this process, so 1100 of them take 2200 descriptors,
  // more than a common default limit of 1024 allows.
  struct rlimit limit = {8192, 8192};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  const int count = 1100;
  std::vector<std::unique_ptr<gnb_peer>> gnbs;
  for (int i = 0; i < count; ++i) {
    gnbs.push_back(std::make_unique<gnb_peer>(port));
    ASSERT_TRUE(gnbs.back()->connected) << i << ": " << std::strerror(errno);
  }
  ASSERT_TRUE(wait_until([&] { return live_records() == static_cast<std::size_t>(count); }, 60s)) << live_records();

  sctp::association_ptr highest;
  for (const auto& record : server->association_records()) {
    if (!highest || record->sock_fd > highest->sock_fd) highest = record;
  }
  // An fd_set has room for descriptors up to 1023. Traffic in both directions through a higher one
  // shows that the receiver is not bound by that limit of select().
  ASSERT_GE(highest->sock_fd, 1024);
  gnb_peer* owner = nullptr;
  // The record knows its peer by address and port only, so the gNB object that belongs to the
  // highest socket is looked up by its local port.
  for (const auto& gnb : gnbs) {
    if (port_of(highest->peer_addr_list) == gnb->local_port) owner = gnb.get();
  }
  ASSERT_NE(owner, nullptr);

  std::size_t mark = test_env::log_mark();
  ASSERT_EQ(owner->send("up", 1), 2);
  EXPECT_TRUE(log_shows(mark, "Socket " + std::to_string(highest->sock_fd) + "] Received a msg (length 2)"));
  bstring payload = blk2bstr("down", 4);
  EXPECT_EQ(server->sctp_send_msg(highest->assoc_id, 2, &payload), 0);
  bdestroy_wrapper(&payload);
  gnb_peer::message got;
  ASSERT_TRUE(owner->receive(got));
  EXPECT_EQ(got.bytes, "down");

  gnbs.clear();
  ASSERT_TRUE(wait_until([&] { return live_records() == 0; }, 60s)) << live_records();
  // 1100 associations have ended, but the list may keep no more than this many of their records.
  EXPECT_LE(server->association_records().size(), sctp::max_ended_records);
}

TEST_F(SctpServerTest, ThousandsOfReconnectsKeepRecordsAndDescriptorsBounded) {
  // Counted with the server already running, so its own descriptors are part of the starting value
  // and only leftovers of associations can raise it.
  int descriptors = open_descriptor_count();
  const int rounds = 100, batch = 30;  // 3000 associations, 30 at a time
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<gnb_peer>> gnbs;
    for (int i = 0; i < batch; ++i) {
      gnbs.push_back(std::make_unique<gnb_peer>(port));
      ASSERT_TRUE(gnbs.back()->connected);
    }
    // Waiting for the whole batch to come up, and below for it to end, keeps the rounds apart: at
    // most 30 associations are live at a time, and each one has had a live record before it is
    // closed.
    ASSERT_TRUE(wait_until([&] { return live_records() == static_cast<std::size_t>(batch); })) << round;
    gnbs.clear();
    ASSERT_TRUE(wait_until([&] { return live_records() == 0; })) << round;
  }
  EXPECT_LE(server->association_records().size(), sctp::max_ended_records);
  EXPECT_TRUE(wait_until([&] { return open_descriptor_count() == descriptors; }))
      << open_descriptor_count() << " descriptors open, " << descriptors << " before";

  // After 3000 ended associations a new one must still get a live record, so the limit on ended
  // records must not keep it out.
  gnb_peer gnb(port);
  ASSERT_TRUE(gnb.connected);
  EXPECT_TRUE(record_of(gnb));
}

TEST_F(SctpServerTest, RunningOutOfDescriptorsPausesAcceptWithoutEndingTheReceiver) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Up before the shortage begins. Its message at the end of the test shows that the receiver
  // thread outlived the failed accept() and still serves old associations.
  gnb_peer first(port);
  ASSERT_TRUE(first.connected);
  ASSERT_TRUE(record_of(first));

  // While descriptors are out the log is read through a stream opened beforehand.
  std::ifstream log_file(test_env::private_folder() + "/plugin.log", std::ios::binary);
  ASSERT_TRUE(log_file.is_open());
  std::size_t mark = test_env::log_mark();
  auto logged_since_mark = [&](const std::string& text) {
    return wait_until([&] {
      Logger::flush_all();
      // The previous read left the stream at end of file; clearing that state makes it readable
      // again. Each attempt then rereads the file from the start, after the flush above has
      // brought pending lines to it, and searches from `mark` as a byte offset.
      log_file.clear();
      log_file.seekg(0);
      std::string all((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
      return all.size() > mark && all.find(text, mark) != std::string::npos;
    });
  };

  // A socket made before the limit is lowered; its association needs one more descriptor
  // on the relay side, which the lowered limit does not allow.
  int waiting = socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
  ASSERT_GE(waiting, 0);
  // socket() returned the lowest free number, so all numbers below `waiting` are in use. The scan
  // finds the highest open one above it.
  int highest = waiting;
  for (int fd = waiting + 1; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  // RLIMIT_NOFILE limits the descriptor numbers rather than how many are open. With 20 as the
  // highest, a limit of 21 permits numbers 0 to 20 and nothing new above them.
  struct rlimit lowered = {static_cast<rlim_t>(highest + 1), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  struct sockaddr_in relay;
  std::memset(&relay, 0, sizeof relay);
  relay.sin_family = AF_INET;
  relay.sin_port = htons(port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake through the listen backlog, so this succeeds although the
  // server cannot accept. The outcome is kept and asserted later: an ASSERT failing here would
  // return with the lowered limit still in force.
  int connected = connect(waiting, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  bool refused = connected == 0 && logged_since_mark("] accept() error: Too many open files:24");
  // The association that cannot be accepted keeps the listening socket readable, so a receiver
  // that tried accept() again at every turn would spin here.
  if (refused) expect_receiver_idle();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  ASSERT_TRUE(refused) << test_env::log_since(mark);

  // Accepting resumes, and the association that waited comes up.
  EXPECT_TRUE(log_shows(mark, "Add new association with id"));
  ASSERT_EQ(first.send("still", 0), 5);
  EXPECT_TRUE(log_shows(mark, "Received a msg (length 5)"));
  close(waiting);
}

TEST(SctpServerSetup, BindFailureIsLoggedAndNoReceiverStarts) {
  n2_counters counts;
  sctp::sctp_server first("127.0.0.1", 0, counts);
  struct sockaddr_in6 bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(first.getSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  std::size_t mark = test_env::log_mark();
  // Asks for the port that `first` holds, which the kernel refuses with EADDRINUSE, 98 on Linux.
  sctp::sctp_server second("127.0.0.1", ntohs(bound.sin6_port), counts);
  // Called although the set-up failed: it has to log that and return without starting a thread.
  second.start_receive(&second, test_env::relay_uplink());
  std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("Socket bind: Address already in use:98"), std::string::npos) << log;
  EXPECT_NE(log.find("No listening socket: the SCTP receiver thread is not started"), std::string::npos) << log;
  EXPECT_EQ(log.find("Create pthread to receive sctp message"), std::string::npos) << log;
  // start_receive() was not called on `first`, so is_listening() speaks of the socket and not of a
  // running receiver.
  EXPECT_TRUE(first.is_listening());
  EXPECT_FALSE(second.is_listening());
  EXPECT_EQ(second.setup_failure(), "bind: Address already in use");
}

// Nagle's algorithm would hold each message of a downlink burst until the gNB acknowledges the
// one before; the listener switches it off and every association socket must inherit that.
TEST(SctpServerSetup, AssociationSocketsSendWithoutDelay) {
  n2_counters counts;
  sctp::sctp_server server("127.0.0.1", 0, counts);
  ASSERT_TRUE(sctp::sctp_server::has_no_delay(server.getSocket()));
  struct sockaddr_in6 bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(server.getSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  server.start_receive(&server, test_env::relay_uplink());
  gnb_peer first(ntohs(bound.sin6_port));
  gnb_peer second(ntohs(bound.sin6_port));
  // Two records can appear only if both gNBs connected, so their `connected` flags need no check
  // of their own.
  ASSERT_TRUE(wait_until([&] { return server.association_records().size() == 2; }));
  for (const auto& record : server.association_records()) {
    EXPECT_TRUE(sctp::sctp_server::has_no_delay(record->sock_fd)) << record->assoc_id;
  }
}

TEST(SctpServerSetup, AddressTextThatIsNotDottedBindsTheWildcard) {
  std::size_t mark = test_env::log_mark();
  n2_counters counts;
  sctp::sctp_server server("relay.example", 0, counts);
  struct sockaddr_in6 bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(server.getSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  server.start_receive(&server, test_env::relay_uplink());
  // Text that is not a dotted address is accepted input here, so the set-up must not log an error
  // for it.
  EXPECT_EQ(test_env::log_since(mark).find("error"), std::string::npos) << test_env::log_since(mark);
  // The gNB dials loopback, an address this server was not given. That it gets through shows the
  // effect of the wildcard.
  gnb_peer gnb(ntohs(bound.sin6_port));
  EXPECT_TRUE(gnb.connected);
  EXPECT_TRUE(wait_until([&] { return !server.association_records().empty(); }));
}

// The server hands each message to the handler it was started with, in order, with the
// association's id and stream counts; the message is released once the handler returns.
TEST(SctpServerHandler, TakesEveryMessageWithItsAssociationAndStreams) {
  // A copy of what one call of the handler was given. The bytes are copied because the message
  // does not outlive the call.
  struct handed {
    std::string bytes;
    uint32_t assoc_id;
    uint16_t stream, in_streams, out_streams;
  };
  // The mutex and the list are declared before the server and so destroyed after it. The handler,
  // which refers to both, can run on the receiver thread until the server is gone.
  std::mutex handed_mutex;
  std::vector<handed> messages;  // guarded by handed_mutex
  n2_counters counts;
  sctp::sctp_server server("127.0.0.1", 0, counts);
  struct sockaddr_in6 bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(server.getSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  server.start_receive(&server, [&](tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t in_streams,
                                    uint16_t out_streams) {
    std::lock_guard<std::mutex> lock(handed_mutex);
    // The length is passed along because a message may contain zero bytes, at which a plain C
    // string would end.
    messages.push_back({std::string(reinterpret_cast<const char*>(bstr_data(message)), bstr_length(message)), assoc_id,
                        stream, in_streams, out_streams});
  });
  const auto handed_count = [&] {
    std::lock_guard<std::mutex> lock(handed_mutex);
    return messages.size();
  };

  gnb_peer gnb(ntohs(bound.sin6_port), 6, 4);
  ASSERT_TRUE(gnb.connected);
  ASSERT_TRUE(wait_until([&] { return !server.association_records().empty(); }));
  const sctp::association_ptr record = server.association_records().front();
  ASSERT_EQ(gnb.send("first", 0), 5);
  ASSERT_EQ(gnb.send("other protocol", 1, 61), 14);  // refused before the handler
  // The literal starts and ends with a zero byte, so its length of 8 is given explicitly; taken as
  // a C string it would be empty.
  ASSERT_EQ(gnb.send(std::string("\0second\0", 8), 5), 8);
  ASSERT_TRUE(wait_until([&] { return handed_count() == 2; })) << handed_count();

  // Destroyed before the server, as it is declared later. The mutex is thus free again when the
  // server shuts down, and a handler call still in progress could finish.
  std::lock_guard<std::mutex> lock(handed_mutex);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].bytes, "first");
  EXPECT_EQ(messages[0].stream, 0);
  EXPECT_EQ(messages[1].bytes, std::string("\0second\0", 8));
  EXPECT_EQ(messages[1].stream, 5);
  for (const handed& m : messages) {
    EXPECT_EQ(m.assoc_id, record->assoc_id);
    EXPECT_EQ(m.in_streams, record->in_streams);
    EXPECT_EQ(m.out_streams, record->out_streams);
  }
  EXPECT_EQ(record->in_streams, 6);
  EXPECT_EQ(record->out_streams, 4);
}

}  // namespace

namespace {

// The addresses the listening socket is bound to, as canonical text.
std::vector<std::string> bound_addresses(int fd) {
  std::vector<std::string> texts;
  struct sockaddr* addresses = nullptr;
  const int n = sctp_getladdrs(fd, 0, &addresses);
  const char* entry = reinterpret_cast<const char*>(addresses);
  // On failure `n` is -1, so the loop does not run and the list comes back empty.
  for (int i = 0; i < n; ++i) {
    sa_family_t family;
    std::memcpy(&family, entry + offsetof(struct sockaddr, sa_family), sizeof family);
    struct sockaddr_storage one;
    // The kernel packs the entries back to back at their real size, 16 bytes for IPv4 and 28 for
    // IPv6, so the step to the next one depends on the family. Copying each into `one` gives it
    // the alignment that the cast below needs.
    const std::size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&one, entry, size);
    texts.push_back(IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&one))->text());
    entry += size;
  }
  if (addresses != nullptr) sctp_freeladdrs(addresses);
  return texts;
}

// Each text must be a valid address, since the result of parse() is used without a check. The
// order of the texts is kept.
sctp::listen_settings settings_of(const std::vector<std::string>& texts) {
  sctp::listen_settings settings;
  for (const std::string& text : texts) settings.addresses.push_back(*IpAddress::parse(text));
  return settings;
}

}  // namespace

// One socket carries every configured address, IPv4 and IPv6 alike.
TEST(SctpServerSetup, BindsEveryConfiguredAddressToTheOneListeningSocket) {
  const std::vector<std::vector<std::string>> cases = {
      {"127.0.0.1"}, {"::1"}, {"127.0.0.1", "127.0.0.2"}, {"127.0.0.3", "::1"}};
  for (const auto& addresses : cases) {
    SCOPED_TRACE(addresses.front() + " and " + std::to_string(addresses.size() - 1) + " more");
    n2_counters counts;
    sctp::sctp_server server(settings_of(addresses), counts);
    ASSERT_TRUE(server.is_listening()) << server.setup_failure();
    // Compares the order as well as the set, so the addresses must be written in the canonical
    // form that bound_addresses() returns.
    EXPECT_EQ(bound_addresses(server.getSocket()), addresses);
  }
}

TEST(SctpServerSetup, AnAddressOfNoInterfaceEndsTheSetUpNamingTheStep) {
  n2_counters counts;
  // The address lies in a block reserved for documentation, so no interface is expected to carry
  // it.
  sctp::sctp_server lone(settings_of({"192.0.2.1"}), counts);
  EXPECT_FALSE(lone.is_listening());
  EXPECT_EQ(lone.setup_failure(), "bind: Cannot assign requested address");
  sctp::sctp_server added(settings_of({"127.0.0.1", "192.0.2.1"}), counts);
  EXPECT_FALSE(added.is_listening());
  // The step named differs from the lone case: the first address goes through bind and the further
  // ones through bindx, so here the first succeeds and the second fails.
  EXPECT_EQ(added.setup_failure(), "bindx: Cannot assign requested address");
}

// The given settings reach the socket; the others stay the kernel's.
TEST(SctpServerSetup, SctpSettingsAreSetOnTheListeningSocket) {
  n2_counters counts;
  sctp::listen_settings settings = settings_of({"127.0.0.1"});
  // Built before any tuning is filled in, so its socket shows the kernel's own values, which serve
  // as the reference below.
  const sctp::sctp_server plain(settings, counts);
  settings.tuning.rto_min_ms = 100;
  settings.tuning.rto_max_ms = 400;
  settings.tuning.heartbeat_interval_ms = 500;
  settings.tuning.path_max_retrans = 2;
  settings.tuning.association_max_retrans = 10;
  settings.tuning.outbound_streams = 4;
  sctp::sctp_server tuned(settings, counts);
  ASSERT_TRUE(tuned.is_listening()) << tuned.setup_failure();

  // The zeroed struct names no association, so the listening socket answers with the values that
  // it gives to new associations.
  auto rto_of = [](int fd) {
    struct sctp_rtoinfo rto{};
    socklen_t length = sizeof rto;
    getsockopt(fd, IPPROTO_SCTP, SCTP_RTOINFO, &rto, &length);
    return rto;
  };
  const struct sctp_rtoinfo kernel = rto_of(plain.getSocket());
  const struct sctp_rtoinfo rto = rto_of(tuned.getSocket());
  EXPECT_EQ(rto.srto_min, 100u);
  EXPECT_EQ(rto.srto_max, 400u);
  // One socket option carries all three timeouts. Setting the minimum and the maximum must leave
  // the initial value, which the tuning above does not give, as it was.
  EXPECT_EQ(rto.srto_initial, kernel.srto_initial);
  struct sctp_paddrparams params{};
  socklen_t length = sizeof params;
  ASSERT_EQ(getsockopt(tuned.getSocket(), IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, &length), 0);
  EXPECT_EQ(params.spp_hbinterval, 500u);
  EXPECT_EQ(params.spp_pathmaxrxt, 2);
  struct sctp_assocparams assoc{};
  // getsockopt() writes the returned size back into `length`, so it is set again before the next
  // call with another struct.
  length = sizeof assoc;
  ASSERT_EQ(getsockopt(tuned.getSocket(), IPPROTO_SCTP, SCTP_ASSOCINFO, &assoc, &length), 0);
  EXPECT_EQ(assoc.sasoc_asocmaxrxt, 10);
  struct sctp_initmsg init{};
  length = sizeof init;
  ASSERT_EQ(getsockopt(tuned.getSocket(), IPPROTO_SCTP, SCTP_INITMSG, &init, &length), 0);
  EXPECT_EQ(init.sinit_num_ostreams, 4);
}
