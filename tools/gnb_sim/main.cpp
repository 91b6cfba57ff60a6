// gnb_sim: plays one or many gNBs towards the relay's N2 side. Opens the associations,
// sends the message given on the chosen stream with the chosen PPID, prints every message
// that comes back, and ends the associations with SHUTDOWN or ABORT.
//
// Exit status: 0 everything expected arrived, 1 it did not (time-out, associations ended),
// 2 an association or a send failed, 64 a command line it cannot use.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnb_association.h"
#include "gnb_options.h"
#include "hex_text.h"

namespace {

// Shared by the poll loop and the commands of standard input. The counters are sums over all
// associations: two rounds over three associations make sent 6 if nothing fails. Ended
// associations stay in the vector and are recognised by a negative fd().
struct run_state {
  std::vector<std::unique_ptr<gnb_association>> associations;
  long sent = 0;
  long received = 0;
  long send_failures = 0;
  bool abort_at_end = false;
};

// Sends one copy on each open association. A failure does not stop the others; it is counted and
// turns the exit status into 2 at the end.
void send_everywhere(run_state& state, const gnb_options& options, const std::string& bytes, uint16_t stream) {
  for (auto& association : state.associations) {
    if (association->fd() < 0) continue;
    int err = association->send(bytes, stream, options.ppid);
    if (err != 0) {
      ++state.send_failures;
      std::fprintf(stderr, "gnb_sim: send on assoc %d stream %u: %s\n", association->assoc_id(), stream,
                   std::strerror(err));
      continue;
    }
    ++state.sent;
    if (!options.quiet) {
      std::printf("sent assoc=%d stream=%u ppid=%u len=%zu\n", association->assoc_id(), stream, options.ppid,
                  bytes.size());
    }
  }
  // Standard output is fully buffered when it is a pipe or file, so a script reading along would
  // otherwise see these lines late.
  std::fflush(stdout);
}

// A line of standard input in --hold mode. false when the run should end.
bool obey(run_state& state, const gnb_options& options, const std::string& line) {
  std::istringstream words(line);
  std::string command, first, second;
  words >> command >> first >> second;
  if (command.empty()) return true;
  if (command == "close" || command == "abort") {
    // Set for both commands, so "close" also overrides an abort asked for on the command line.
    state.abort_at_end = command == "abort";
    return false;
  }
  if (command == "send") {
    uint16_t stream = options.stream;
    std::string hex = first;
    // Two words mean stream and bytes, one word only bytes: "send 5 00ab" sends two bytes on
    // stream 5, "send 00ab" the same on the default stream.
    if (!second.empty()) {
      stream = static_cast<uint16_t>(std::stoul(first));
      hex = second;
    }
    std::string bytes;
    // A typing mistake is only reported; it does not count as a send failure.
    if (!from_hex(hex, bytes)) {
      std::fprintf(stderr, "gnb_sim: not hex text: %s\n", hex.c_str());
      return true;
    }
    send_everywhere(state, options, bytes, stream);
    return true;
  }
  std::fprintf(stderr, "gnb_sim: unknown command: %s (send [STREAM] HEX, close, abort)\n", command.c_str());
  return true;
}

}  // namespace

// Opens all associations, sends the rounds, then polls until enough messages came, time ran out,
// the associations ended or the user stopped it. The counters decide the exit status, not the way
// the loop was left.
int main(int argc, char** argv) {
  gnb_options options;
  bool help = false;
  if (!parse_gnb_options(argc, argv, options, help)) return 64;
  if (help) return 0;

  // Writing to a closed connection then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // signalfd delivers only blocked signals; unblocked, SIGTERM would kill the process before the
  // associations are ended. One that arrives during the opening stays pending until the first
  // poll.
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signals = signalfd(-1, &ending, SFD_CLOEXEC);

  const long start = monotonic_ms();
  // Counted from before the opening, so connecting uses up part of the time-out: 2.5 seconds give
  // start + 2500. -1 means no limit.
  const long deadline = options.timeout_seconds > 0 ? start + static_cast<long>(options.timeout_seconds * 1000) : -1;
  run_state state;
  state.abort_at_end = options.abort_at_end;

  for (int i = 0; i < options.associations; ++i) {
    auto association = std::make_unique<gnb_association>();
    // Without a time-out, all associations share one limit of 10 seconds after start, not 10
    // seconds each.
    std::string error = association->open(options.relay_address, options.relay_port, options.bind_address,
                                          options.out_streams, deadline > 0 ? deadline : start + 10000,
                                          static_cast<long>(options.connect_timeout_seconds * 1000));
    if (!error.empty()) {
      std::fprintf(stderr, "gnb_sim: association %d: %s\n", i, error.c_str());
      return 2;
    }
    std::printf("up assoc=%d local=%s streams=%u/%u\n", association->assoc_id(), association->local_name().c_str(),
                association->in_streams(), association->out_streams());
    state.associations.push_back(std::move(association));
  }
  std::fflush(stdout);

  // Each round goes over all associations, so with two of them and a count of 2 the order is A B A
  // B.
  for (int k = 0; k < options.count; ++k) send_everywhere(state, options, options.payload, options.stream);

  bool stdin_open = options.hold;
  std::string input;
  const char* reason = nullptr;
  for (;;) {
    // With nothing expected the loop ends before its first poll. In hold mode the count does not
    // end the run.
    if (!options.hold && state.received >= options.expect) break;
    // Rebuilt each round in a fixed order the code below indexes by: the associations, parallel to
    // owners, then signals at owners.size(), then standard input one further.
    std::vector<struct pollfd> watched;
    std::vector<gnb_association*> owners;
    for (auto& association : state.associations) {
      if (association->fd() < 0 || options.no_read) continue;
      watched.push_back({association->fd(), POLLIN, 0});
      owners.push_back(association.get());
    }
    if (owners.empty() && !options.hold) {
      reason = "the associations ended";
      break;
    }
    watched.push_back({signals, POLLIN, 0});
    if (stdin_open) watched.push_back({STDIN_FILENO, POLLIN, 0});

    int wait_ms = -1;
    if (deadline > 0) {
      long left = deadline - monotonic_ms();
      if (left <= 0) {
        reason = "time-out";
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    if (poll(watched.data(), watched.size(), wait_ms) < 0) {
      // The next round works out the remaining time anew, so interruptions do not stretch the
      // deadline.
      if (errno == EINTR) continue;
      std::perror("gnb_sim: poll");
      return 2;
    }

    bool finish = false;
    for (std::size_t i = 0; i < owners.size(); ++i) {
      // Hang-up and error events count as well as POLLIN; read() tells them apart.
      if (watched[i].revents == 0) continue;
      std::string message, error;
      uint16_t stream = 0;
      uint32_t ppid = 0;
      switch (owners[i]->read(message, stream, ppid, error)) {
        case gnb_association::read_result::message:
          ++state.received;
          if (!options.quiet) {
            std::printf("recv assoc=%d stream=%u ppid=%u len=%zu hex=%s\n", owners[i]->assoc_id(), stream, ppid,
                        message.size(), to_hex(message).c_str());
          }
          break;
        case gnb_association::read_result::ended:
          std::printf("down assoc=%d\n", owners[i]->assoc_id());
          owners[i]->end(false);
          break;
        case gnb_association::read_result::failed:
          std::fprintf(stderr, "gnb_sim: receive on assoc %d: %s\n", owners[i]->assoc_id(), error.c_str());
          owners[i]->end(true);
          break;
        case gnb_association::read_result::nothing_yet:
          break;
      }
    }
    std::fflush(stdout);
    // The signal is left unread, which is harmless as the loop ends in this round. Commands
    // arriving together with it are not obeyed.
    if (watched[owners.size()].revents != 0) finish = true;  // SIGTERM or SIGINT
    if (stdin_open && watched[owners.size() + 1].revents != 0) {
      char chunk[4096];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      // End of input or a read error ends the run just as "close" does, but keeps the abort
      // setting.
      if (n <= 0) {
        finish = true;
      } else {
        // A read may stop in the middle of a line, so the rest waits here: "send 00" and then
        // "ff\n" make one command.
        input.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; !finish && (end = input.find('\n')) != std::string::npos;) {
          std::string line = input.substr(0, end);
          input.erase(0, end + 1);
          if (!obey(state, options, line)) finish = true;
        }
      }
    }
    if (finish) break;
  }

  // Also reaches associations already ended in the loop, so end() has to bear a second call.
  for (auto& association : state.associations) association->end(state.abort_at_end);
  std::printf("sent=%ld received=%ld\n", state.sent, state.received);
  std::fflush(stdout);
  // Tested first: a failed send gives 2 even if everything expected arrived.
  if (state.send_failures > 0) return 2;
  if (state.received < options.expect) {
    std::fprintf(stderr, "gnb_sim: %s: received %ld of %ld expected\n", reason ? reason : "ended", state.received,
                 options.expect);
    return 1;
  }
  return 0;
}
