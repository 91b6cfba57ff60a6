// gnb_storm: a reconnect storm. Opens N associations to the relay at the same moment (every
// connect started before any is waited for), never retrying one the relay refuses, sends each
// its NGSetupRequest once it is up and waits for the NGSetupResponse on each. Prints one JSON
// line: associations up and refused, setups answered, and the milliseconds from the first
// connect until the last association was up and until the last answer came.
//
// Exit status: 0 every association up and answered, 1 not, 64 a bad command line.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <sstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "option_values.h"

namespace {

const char usage[] =
    "usage: gnb_storm --relay ADDRESS[:PORT] --setup-file FILE [--associations N] [--timeout SECONDS]\n"
    "\n"
    "  -r, --relay ADDRESS[:PORT]   the relay's N2 address (port 38412 unless given)\n"
    "  -f, --setup-file FILE        the NGSetupRequest, as hex text\n"
    "  -n, --associations N         associations opened at once (default 300)\n"
    "  -t, --timeout SECONDS        give up on what has not happened by then (default 30)\n"
    "  -h, --help                   this text\n";

// Kept in host byte order. SCTP carries the identifier as opaque bytes, so it goes through htonl
// when sent and is compared after ntohl when read.
constexpr uint32_t ngap_ppid = 60;

// The monotonic clock does not jump when the system time is set, so differences are true
// durations. 2 s and 500000000 ns give 2500000.
long long monotonic_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// An association moves from connecting to up to answered, or drops out as refused or failed. Only
// connecting and up are polled; the other three are final.
enum class state { connecting, up, answered, refused, failed };

// The descriptor stays open in every state, also after a failure, until the counting loop at the
// end of main closes it.
struct association {
  int fd = -1;
  state at = state::connecting;
};

// An NGSetupResponse: a successfulOutcome (0x20) of procedure 21.
bool is_setup_response(const uint8_t* bytes, ssize_t length) {
  // The length is tested first, since a shorter message would leave bytes of an earlier one in the
  // buffer.
  return length >= 2 && bytes[0] == 0x20 && bytes[1] == 21;
}

}  // namespace

// Works in passes over one vector: make all sockets, start all connects, poll until nothing is
// pending or time is up, then count and close. The sockets are made and set up beforehand so that
// only connect calls lie between the start time and the last connect.
int main(int argc, char** argv) {
  std::string address;
  uint16_t port = 38412;
  std::string setup_file;
  long count = 300;
  double timeout = 30;
  static const struct option long_options[] = {
      {"relay", required_argument, nullptr, 'r'},        {"setup-file", required_argument, nullptr, 'f'},
      {"associations", required_argument, nullptr, 'n'}, {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},               {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "r:f:n:t:h", long_options, nullptr)) != -1) {
    switch (c) {
      case 'r':
        // The comma drops the result of usage_error and returns 64, here and in the cases below.
        if (!parse_address_port(optarg, address, port)) return usage_error("gnb_storm", usage, "bad --relay"), 64;
        break;
      case 'f': setup_file = optarg; break;
      case 'n':
        // Each association takes a descriptor, so the process limit on open files must allow that
        // many; otherwise socket fails below and the program exits with 1.
        if (!parse_whole_number(optarg, 1, 60000, count)) return usage_error("gnb_storm", usage, "bad --associations"), 64;
        break;
      case 't':
        if (!parse_seconds(optarg, timeout, false)) return usage_error("gnb_storm", usage, "bad --timeout"), 64;
        break;
      case 'h': std::fputs(usage, stdout); return 0;
      default: return usage_error("gnb_storm", usage, "unknown option"), 64;
    }
  }
  if (address.empty() || setup_file.empty()) return usage_error("gnb_storm", usage, "--relay and --setup-file are required"), 64;
  std::ifstream in(setup_file);
  std::stringstream text;
  text << in.rdbuf();
  std::string setup;
  // A file that did not open shows only here, as streaming from it just adds no text.
  if (!in || !from_hex(text.str(), setup) || setup.empty()) {
    std::fprintf(stderr, "gnb_storm: %s holds no hex message\n", setup_file.c_str());
    return 64;
  }
  struct sockaddr_in relay;
  std::memset(&relay, 0, sizeof relay);
  relay.sin_family = AF_INET;
  relay.sin_port = htons(port);
  // inet_pton resolves no names, so a host name or an IPv6 address ends here.
  if (inet_pton(AF_INET, address.c_str(), &relay.sin_addr) != 1) {
    std::fprintf(stderr, "gnb_storm: %s is not an IPv4 address\n", address.c_str());
    return 64;
  }

  // Sized once and never grown, because owners keeps pointers to the elements.
  std::vector<association> all(static_cast<std::size_t>(count));
  for (auto& a : all) {
    // Non-blocking, so that connect returns while the handshake is still running. A blocking
    // socket would wait for each one and turn the storm into a queue.
    a.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_SCTP);
    if (a.fd < 0) {
      std::fprintf(stderr, "gnb_storm: socket: %s\n", std::strerror(errno));
      return 1;
    }
    struct sctp_initmsg init;
    std::memset(&init, 0, sizeof init);
    // Has to be set before connect, because the stream numbers are part of the first handshake
    // message.
    init.sinit_num_ostreams = 2;
    init.sinit_max_instreams = 2;
    setsockopt(a.fd, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    // The stream and PPID of each message read.
    struct sctp_event_subscribe events;
    std::memset(&events, 0, sizeof events);
    // Without this subscription info would stay zeroed after a read, and no message would match
    // the PPID test.
    events.sctp_data_io_event = 1;
    setsockopt(a.fd, IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof events);
  }
  const long long start = monotonic_us();
  for (auto& a : all) {
    // EINPROGRESS is the usual result and leaves the association in its initial state, connecting.
    // Other errors are final at once.
    if (connect(a.fd, reinterpret_cast<struct sockaddr*>(&relay), sizeof relay) == 0) {
      a.at = state::up;
    } else if (errno != EINPROGRESS) {
      a.at = errno == ECONNREFUSED ? state::refused : state::failed;
    }
  }
  long long last_up = 0, last_answer = 0;
  // Called once for each association that comes up, from the loop below or from the poll loop.
  // last_up is overwritten each time and so ends as the latest one; it is taken before the send,
  // whose failure then turns the state to failed.
  auto sent_setup = [&](association& a) {
    a.at = state::up;
    last_up = monotonic_us() - start;
    if (sctp_sendmsg(a.fd, setup.data(), setup.size(), nullptr, 0, htonl(ngap_ppid), 0, 0, 0, 0) < 0) {
      std::fprintf(stderr, "gnb_storm: send: %s\n", std::strerror(errno));
      a.at = state::failed;
    }
  };
  // A separate pass, so that no send delays a connect that has yet to start.
  for (auto& a : all)
    if (a.at == state::up) sent_setup(a);

  // One limit for connecting and answering together: 30 s is 30000000 µs after the start.
  const long long deadline = start + static_cast<long long>(timeout * 1e6);
  std::vector<struct pollfd> polled;
  // owners[i] is the association of polled[i]. Both are rebuilt in each round and must be filled
  // in step.
  std::vector<association*> owners;
  uint8_t buffer[10240];
  for (;;) {
    polled.clear();
    owners.clear();
    for (auto& a : all) {
      // A pending connect becomes writable when it ends, whether it worked or not.
      if (a.at == state::connecting) polled.push_back({a.fd, POLLOUT, 0});
      else if (a.at == state::up) polled.push_back({a.fd, POLLIN, 0});
      else continue;
      owners.push_back(&a);
    }
    const long long now = monotonic_us();
    if (polled.empty() || now >= deadline) break;
    // The division rounds down, so 1 ms is added: with 400 µs left the wait is 1 ms, not 0, which
    // would spin. After EINTR the revents are still 0, so the loop below skips them all and the
    // next round works out the remaining time again.
    if (poll(polled.data(), polled.size(), static_cast<int>((deadline - now) / 1000) + 1) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      association& a = *owners[i];
      // Errors and hang-ups are reported without being asked for, so any bit set leads on.
      if (polled[i].revents == 0) continue;
      if (a.at == state::connecting) {
        int err = 0;
        socklen_t length = sizeof err;
        // Fetches the outcome of the connect; 0 means the association is up.
        getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &length);
        if (err == 0) sent_setup(a);
        else a.at = err == ECONNREFUSED ? state::refused : state::failed;
        // The event told of the connect, not of data, so reading waits for the next round.
        continue;
      }
      struct sctp_sndrcvinfo info;
      std::memset(&info, 0, sizeof info);
      int flags = 0;
      const ssize_t n = sctp_recvmsg(a.fd, buffer, sizeof buffer, nullptr, nullptr, &info, &flags);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // 0 means the relay ended the association, which before the answer counts as failed.
      if (n <= 0) {
        a.at = state::failed;
      } else if ((flags & MSG_NOTIFICATION) == 0 && ntohl(info.sinfo_ppid) == ngap_ppid && is_setup_response(buffer, n)) {
        a.at = state::answered;
        last_answer = monotonic_us() - start;
      }
    }
  }
  long up = 0, answered = 0, refused = 0, failed = 0;
  for (auto& a : all) {
    // An answered association counts as up too. Those still connecting at the deadline are in no
    // counter: of 300 with 290 answered, 4 refused and 1 failed, the 5 left over show only as the
    // difference.
    up += a.at == state::up || a.at == state::answered;
    answered += a.at == state::answered;
    refused += a.at == state::refused;
    failed += a.at == state::failed;
    close(a.fd);
  }
  std::printf("{\"associations\":%ld,\"up\":%ld,\"refused\":%ld,\"failed\":%ld,\"answered\":%ld,"
              "\"last_up_ms\":%.1f,\"last_answer_ms\":%.1f}\n",
              count, up, refused, failed, answered, last_up / 1000.0, last_answer / 1000.0);
  return answered == count ? 0 : 1;
}
