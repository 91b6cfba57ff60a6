// gnb_load: many gNBs under load. Opens N associations to the relay, sends tagged NGAP
// messages on S streams of each (paced at a rate, or in a closed loop of W messages per
// association awaiting their downlink), checks the downlinks that come back per stream, and
// prints one JSON report line. The AMF side is checked from the AMF simulators' records by
// load_check.
//
// Exit status: 0 the run went through and no downlink came twice or out of order, 1 a
// duplicate or reordered downlink, 2 an association or a send failed, 64 a bad command line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gnb_association.h"
#include "load_message.h"
#include "load_options.h"
#include "sequence_check.h"

namespace {

// The send-times file gets this value as it is, and monotonic_us() derives from it, so pacing,
// latencies and recorded send times share one clock.
long long monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

long monotonic_us() { return static_cast<long>(monotonic_ns() / 1000); }

// Sequence numbers start at 1, so sent is also the last number used. awaiting is in ascending
// order of number and time because send_one() appends to it; on_downlink() and expire() rely on
// that and work from the front.
struct stream_state {
  uint32_t sent = 0;
  sequence_check downlinks;
  std::deque<std::pair<uint32_t, long>> awaiting;  // (sequence, send time in us) with --echo
};

// awaiting equals the summed lengths of the streams' awaiting queues, so each push or pop there
// must adjust it too, or the window would drift. Once up is false it stays false: the association
// is neither sent on nor polled again.
struct association_state {
  std::unique_ptr<gnb_association> link;
  std::vector<stream_state> streams;
  int next_stream = 0;
  bool blocked = false;  // the last send would have blocked: wait until writable
  bool up = true;
  std::size_t awaiting = 0;  // messages of all its streams awaiting their downlink
};

// received counts every downlink, including those also counted as untagged, misdelivered,
// duplicate or reordered. The -1 in last_downlink_us keeps the wait before the first downlink out
// of the longest gap.
struct totals {
  uint64_t sent = 0, send_failures = 0, send_waits = 0;
  uint64_t received = 0, untagged = 0, misdelivered = 0, duplicates = 0, reordered = 0, expired = 0;
  uint64_t associations_ended = 0;
  std::vector<long> latencies_us;
  long last_downlink_us = -1;      // arrival of the latest downlink, any association
  long longest_downlink_gap_us = 0;  // the longest wait between two downlinks (a path cut shows here)
};

// Runs everything in one thread around a poll loop, so its state needs no locks. Each pass sends
// what is due, expires old waits, polls, then reads. It keeps a reference to the options, which
// must outlive it.
class load_run {
 public:
  explicit load_run(const load_options& o) : options(o) {}

  int run();

 private:
  bool open_all();
  bool may_send(const association_state& a) const;
  bool all_sent(const association_state& a) const;
  // Sends the next message of `a`; false when it would block or failed.
  bool send_one(association_state& a, uint32_t index);
  void send_due(long now_us);
  void read_from(association_state& a, uint32_t index, long now_us);
  void on_downlink(association_state& a, uint32_t index, uint16_t stream, const std::string& message, long now_us);
  void expire(long now_us);
  std::size_t awaiting_total() const;
  bool sending_over(long now_us) const;
  void progress_line(long now_us) const;
  nlohmann::ordered_json report(long end_us) const;

  const load_options& options;
  std::ofstream send_times;  // open with --send-times
  std::vector<association_state> associations;
  totals t;
  // sending_end_us stays -1 until the loop sees that sending is over; run() then starts the drain,
  // exactly once.
  long start_us = 0, sending_end_us = -1;
  uint64_t total_limit = 0;  // messages in all when --count is given
  std::size_t cursor = 0;    // next association to send on
  bool stop_sending = false;
};

// An association whose connect gets no answer for this long is given up.
constexpr long connect_attempt_ms = 30000;

// Associations come up one after another and share a single 30 s allowance for retrying refusals.
// The first failure gives up the whole run before any message is sent.
bool load_run::open_all() {
  const long deadline_ms = monotonic_ms() + 30000;
  for (int i = 0; i < options.associations; ++i) {
    association_state a;
    a.link = std::make_unique<gnb_association>();
    uint16_t asked = static_cast<uint16_t>(std::max(options.streams, 10));
    std::string error = a.link->open(options.relay_address, options.relay_port, options.bind_address, asked,
                                     deadline_ms, connect_attempt_ms);
    if (!error.empty()) {
      std::fprintf(stderr, "gnb_load: association %d: %s\n", i, error.c_str());
      return false;
    }
    // At least 10 streams are asked for, but only the needed ones must be granted: with 4 needed,
    // a grant of 5 passes. Sending relies on every stream index below options.streams being
    // usable.
    if (a.link->out_streams() < options.streams) {
      std::fprintf(stderr, "gnb_load: association %d: the relay grants %u streams, %d needed\n", i,
                   a.link->out_streams(), options.streams);
      return false;
    }
    if (options.no_delay) {
      if (const int err = a.link->send_without_delay()) {
        std::fprintf(stderr, "gnb_load: association %d: SCTP_NODELAY: %s\n", i, std::strerror(err));
        return false;
      }
    }
    // Set after open(), which leaves the socket blocking. send_one() and read_from() count on a
    // would-block answer; without it one full or silent association would stall all the others.
    fcntl(a.link->fd(), F_SETFL, fcntl(a.link->fd(), F_GETFL) | O_NONBLOCK);
    a.streams.resize(static_cast<std::size_t>(options.streams));
    associations.push_back(std::move(a));
  }
  return true;
}

// The count applies to each stream, not to the association. A negative one means no limit, so such
// a run ends by its duration, by a signal, or when no association is up.
bool load_run::all_sent(const association_state& a) const {
  if (options.count < 0) return false;
  for (const auto& s : a.streams) {
    if (s.sent < options.count) return false;
  }
  return true;
}

// A window of 0 means no limit. With a window of 4 and 4 messages awaiting, sending pauses until a
// downlink or an expiry frees a place. awaiting grows only with echo on.
bool load_run::may_send(const association_state& a) const {
  if (!a.up || a.blocked || all_sent(a)) return false;
  return options.window == 0 || a.awaiting < static_cast<std::size_t>(options.window);
}

// may_send() has to be true beforehand: it ensures that some stream is still below the count, so
// the search below ends on one that may send.
bool load_run::send_one(association_state& a, uint32_t index) {
  int n = static_cast<int>(a.streams.size());
  int s = a.next_stream;
  // Passes over finished streams. With a count of 5, three streams and next_stream 1, stream 1
  // having sent 5, the message goes out on stream 2.
  for (int k = 0; k < n && options.count >= 0 && a.streams[s].sent >= options.count; ++k) s = (s + 1) % n;
  stream_state& stream = a.streams[s];
  // The counter moves on only after the stack took the message. A send that would block is
  // therefore tried again later with the same stream and number, leaving no gap in the sequence.
  load_tag tag{options.run, options.first_association + index, static_cast<uint16_t>(s), stream.sent + 1};
  int err = a.link->send(load_message(tag, options.size), static_cast<uint16_t>(s), 60);
  if (err == EAGAIN || err == EWOULDBLOCK) {
    // Cleared in run() when poll reports the socket writable.
    a.blocked = true;
    ++t.send_waits;
    return false;
  }
  if (err != 0) {
    std::fprintf(stderr, "gnb_load: send on association %u stream %d: %s\n", index, s, std::strerror(err));
    ++t.send_failures;
    // Only this association is given up; the others go on, and the failure makes the exit status 2
    // at the end.
    a.up = false;
    return false;
  }
  ++stream.sent;
  ++t.sent;
  if (send_times.is_open()) {
    send_times << tag.run << ' ' << tag.association << ' ' << tag.stream << ' ' << tag.sequence << ' '
               << monotonic_ns() << '\n';
  }
  if (options.echo) {
    stream.awaiting.emplace_back(tag.sequence, monotonic_us());
    ++a.awaiting;
  }
  a.next_stream = (s + 1) % n;
  return true;
}

// Sends as many messages as the schedule allows at this moment; without a rate, until no
// association can take more.
void load_run::send_due(long now_us) {
  if (stop_sending) return;
  uint64_t budget = UINT64_MAX;
  if (options.rate > 0) {
    // Due since the start, not since the last call, so a late pass catches up. The + 1 lets the
    // first message go at once: at 100 per second and 25 ms, floor(2.5) + 1 = 3 are due, and with
    // 1 sent the budget is 2.
    double due = std::floor((now_us - start_us) / 1e6 * options.rate) + 1;
    // A failed send uses up its slot; one that would block does not. The comparison comes first
    // because the unsigned subtraction would wrap when nothing is due.
    budget = due > t.sent + t.send_failures ? static_cast<uint64_t>(due) - t.sent - t.send_failures : 0;
  }
  // One message per association per round, so that every association gets its share.
  while (budget > 0) {
    bool any = false;
    for (std::size_t k = 0; k < associations.size() && budget > 0; ++k) {
      std::size_t i = (cursor + k) % associations.size();
      if (!may_send(associations[i])) continue;
      if (send_one(associations[i], static_cast<uint32_t>(i))) {
        any = true;
        --budget;
        cursor = i + 1;
      }
    }
    // A round without a send means that all are blocked, down, finished or at their window.
    // Without this exit an unlimited budget would spin here and never get back to reading.
    if (!any) break;
  }
}

void load_run::on_downlink(association_state& a, uint32_t index, uint16_t stream, const std::string& message,
                           long now_us) {
  ++t.received;
  if (t.last_downlink_us >= 0) t.longest_downlink_gap_us = std::max(t.longest_downlink_gap_us, now_us - t.last_downlink_us);
  t.last_downlink_us = now_us;
  load_tag tag;
  if (!read_load_tag(message, tag)) {
    ++t.untagged;
    return;
  }
  // The stream bound is tested before the stream is used as an index. A number above sent was
  // never sent, so it cannot be a genuine answer.
  if (tag.run != options.run || tag.association != options.first_association + index || tag.stream != stream ||
      stream >= a.streams.size() || tag.sequence == 0 || tag.sequence > a.streams[stream].sent) {
    ++t.misdelivered;
    return;
  }
  stream_state& s = a.streams[stream];
  // Both verdicts leave before the awaiting queue is touched, so such a downlink adds no latency
  // and frees no window place.
  switch (s.downlinks.record(tag.sequence)) {
    case sequence_check::verdict::duplicate: ++t.duplicates; return;
    case sequence_check::verdict::reordered: ++t.reordered; return;
    default: break;
  }
  // Downlinks come in order per stream, so what is older than this one will not come.
  while (!s.awaiting.empty() && s.awaiting.front().first <= tag.sequence) {
    // With 3, 4 and 5 awaiting and 5 arriving, all three leave the queue and free their places,
    // but only 5 yields a latency.
    if (s.awaiting.front().first == tag.sequence) t.latencies_us.push_back(now_us - s.awaiting.front().second);
    s.awaiting.pop_front();
    --a.awaiting;
  }
}

// All messages of a batch get the time taken after the poll, so their latencies do not include the
// handling of those before them.
void load_run::read_from(association_state& a, uint32_t index, long now_us) {
  for (int k = 0; k < 64 && a.up; ++k) {  // a bounded batch, then the other associations
    std::string message, error;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    switch (a.link->read(message, stream, ppid, error)) {
      case gnb_association::read_result::message: on_downlink(a, index, stream, message, now_us); break;
      // Also the answer to a partial message or a harmless notification. Whatever is still queued
      // makes the next poll return at once, so nothing is lost by leaving.
      case gnb_association::read_result::nothing_yet: return;
      case gnb_association::read_result::failed:
        std::fprintf(stderr, "gnb_load: receive on association %u: %s\n", index, error.c_str());
        [[fallthrough]];
      case gnb_association::read_result::ended:
        ++t.associations_ended;
        a.up = false;
        return;
    }
  }
}

// Drops waits older than lost_after seconds, so that a lost downlink does not hold a window place
// for good. A downlink that comes after its expiry is still checked for order and duplicates, but
// gives no latency.
void load_run::expire(long now_us) {
  const long limit = static_cast<long>(options.lost_after * 1e6);
  for (auto& a : associations) {
    for (auto& s : a.streams) {
      while (!s.awaiting.empty() && now_us - s.awaiting.front().second > limit) {
        s.awaiting.pop_front();
        --a.awaiting;
        ++t.expired;
      }
    }
  }
}

// Associations that are down are left out, because their downlinks can no longer arrive and would
// keep the drain waiting.
std::size_t load_run::awaiting_total() const {
  std::size_t n = 0;
  for (const auto& a : associations) n += a.up ? a.awaiting : 0;
  return n;
}

// A negative duration means no time limit. When every association is down the loop finds none left
// to send on, so sending counts as over.
bool load_run::sending_over(long now_us) const {
  if (stop_sending) return true;
  if (options.duration >= 0 && now_us - start_us >= static_cast<long>(options.duration * 1e6)) return true;
  for (const auto& a : associations) {
    if (a.up && !all_sent(a)) return false;
  }
  return true;
}

// Goes to stderr, which keeps stdout free for the report line.
void load_run::progress_line(long now_us) const {
  std::fprintf(stderr,
               "gnb_load: %.1f s sent=%llu received=%llu awaiting=%zu duplicates=%llu reordered=%llu "
               "untagged=%llu misdelivered=%llu ended=%llu\n",
               (now_us - start_us) / 1e6, static_cast<unsigned long long>(t.sent),
               static_cast<unsigned long long>(t.received), awaiting_total(),
               static_cast<unsigned long long>(t.duplicates), static_cast<unsigned long long>(t.reordered),
               static_cast<unsigned long long>(t.untagged), static_cast<unsigned long long>(t.misdelivered),
               static_cast<unsigned long long>(t.associations_ended));
}

nlohmann::ordered_json load_run::report(long end_us) const {
  nlohmann::ordered_json r;
  r["run"] = options.run;
  r["associations"] = options.associations;
  r["streams"] = options.streams;
  r["first_association"] = options.first_association;
  r["size"] = load_message(load_tag{}, options.size).size();
  // The rate is taken over the sending time alone: 1000 messages sent in 10 s with 2 s of drain
  // are reported as 100 per second.
  double sending_s = ((sending_end_us >= 0 ? sending_end_us : end_us) - start_us) / 1e6;
  r["sending_s"] = std::round(sending_s * 1000) / 1000;
  r["elapsed_s"] = std::round((end_us - start_us) / 1e3) / 1000;
  r["sent"] = t.sent;
  r["send_rate"] = sending_s > 0 ? std::round(t.sent / sending_s * 10) / 10 : 0;
  r["send_failures"] = t.send_failures;
  r["send_waits"] = t.send_waits;
  r["received"] = t.received;
  uint64_t missing = 0;
  for (const auto& a : associations) {
    // Summed for all streams, but reported only with echo, as no downlinks are expected otherwise.
    for (const auto& s : a.streams) missing += s.downlinks.missing(s.sent);
  }
  if (options.echo) r["missing"] = missing;
  r["duplicates"] = t.duplicates;
  r["reordered"] = t.reordered;
  r["untagged"] = t.untagged;
  r["misdelivered"] = t.misdelivered;
  r["associations_ended"] = t.associations_ended;
  // Microseconds to milliseconds with one decimal: 12345 becomes 123, then 12.3.
  if (options.echo) r["longest_downlink_gap_ms"] = std::round(t.longest_downlink_gap_us / 100.0) / 10;
  if (!t.latencies_us.empty()) {
    std::vector<long> l = t.latencies_us;
    std::sort(l.begin(), l.end());
    // The index is cut down, not interpolated: for 200 latencies p99 takes index 197 (0.99 * 199 =
    // 197.01). 1234 us is shown as 1.23 ms.
    auto at = [&](double q) { return std::round(l[static_cast<std::size_t>(q * (l.size() - 1))] / 10.0) / 100; };
    r["latency_ms"] = {{"p50", at(0.5)}, {"p99", at(0.99)}, {"max", at(1.0)}};
  }
  nlohmann::ordered_json per_stream = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < associations.size(); ++i) {
    for (std::size_t s = 0; s < associations[i].streams.size(); ++s) {
      const stream_state& st = associations[i].streams[s];
      // [association, stream, sent, downlinks received, duplicates, reordered]
      per_stream.push_back({options.first_association + i, s, st.sent, st.downlinks.received(),
                            st.downlinks.duplicates(), st.downlinks.reordered()});
    }
  }
  r["per_stream"] = per_stream;
  return r;
}

int load_run::run() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Blocked signals stay pending and are read from the descriptor below; unblocked, they would end
  // the process before its report. One that comes while the associations are being opened waits
  // until the loop starts.
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signals = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);

  if (!options.send_times_file.empty()) {
    // Opened before the associations, so a path that cannot be written ends the run before any
    // traffic.
    send_times.open(options.send_times_file, std::ios::trunc);
    if (!send_times) {
      std::fprintf(stderr, "gnb_load: cannot write %s\n", options.send_times_file.c_str());
      return 2;
    }
  }
  if (!open_all()) return 2;
  std::fprintf(stderr, "gnb_load: %d associations up, %d streams each, run %u\n", options.associations,
               options.streams, options.run);
  // Taken once all associations are up, so that connecting does not count towards the rate, the
  // duration or the elapsed time.
  start_us = monotonic_us();
  long next_progress = start_us + static_cast<long>(options.progress * 1e6);
  long drain_end = -1;

  for (;;) {
    long now = monotonic_us();
    if (sending_end_us < 0 && sending_over(now)) {
      sending_end_us = now;
      stop_sending = true;
      drain_end = now + static_cast<long>(options.drain * 1e6);
    }
    send_due(now);
    if (options.echo) expire(now);
    // With echo the drain ends as soon as nothing is awaited. Without it there is no telling
    // whether more will come, so the full drain time is waited out.
    if (sending_end_us >= 0 && (now >= drain_end || (options.echo && awaiting_total() == 0))) break;
    if (options.progress > 0 && now >= next_progress) {
      progress_line(now);
      next_progress += static_cast<long>(options.progress * 1e6);
    }

    std::vector<struct pollfd> watched;
    // Associations that are down are not polled, so positions in watched differ from those in
    // associations; owners maps them back. The signal descriptor goes in last and has no owner.
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < associations.size(); ++i) {
      if (!associations[i].up) continue;
      short events = POLLIN;
      // Asked for only while blocked: an idle socket is nearly always writable and would make
      // every poll return at once.
      if (associations[i].blocked) events |= POLLOUT;
      watched.push_back({associations[i].link->fd(), events, 0});
      owners.push_back(i);
    }
    watched.push_back({signals, POLLIN, 0});
    // At most 100 ms, so that expiry, the drain end and the duration are noticed without traffic.
    // A rate of 200 per second shortens the wait to 5 ms.
    long wait_us = 100000;
    if (options.rate > 0 && !stop_sending) wait_us = std::min(wait_us, static_cast<long>(1e6 / options.rate));
    // Rounded up, since 333 us would otherwise become a wait of 0 and a busy loop. After an
    // interrupted poll the revents are still 0, so nothing is handled by mistake.
    if (poll(watched.data(), watched.size(), static_cast<int>((wait_us + 999) / 1000)) < 0 && errno != EINTR) {
      std::perror("gnb_load: poll");
      return 2;
    }
    now = monotonic_us();
    for (std::size_t k = 0; k < owners.size(); ++k) {
      association_state& a = associations[owners[k]];
      if (watched[k].revents & POLLOUT) a.blocked = false;
      // Errors and hang-ups are read as well, because the read is what finds the association ended
      // and takes it out of the poll set.
      if (watched[k].revents & (POLLIN | POLLERR | POLLHUP)) read_from(a, static_cast<uint32_t>(owners[k]), now);
    }
    if (watched.back().revents & POLLIN) {
      struct signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (stop_sending) {
          drain_end = now;  // a second signal: end now
        }
        // Only marks the stop; the next pass records the end of sending and sets the drain time.
        stop_sending = true;
      }
    }
  }

  // Taken before the graceful ends, each of which may drain for up to 5 s, so the report does not
  // count them.
  long end = monotonic_us();
  for (auto& a : associations) {
    if (a.up) a.link->end(false);
  }
  // Forces buffered lines out, so that a write error shows before a report is given.
  if (send_times.is_open() && !send_times.flush()) {
    std::fprintf(stderr, "gnb_load: cannot write %s\n", options.send_times_file.c_str());
    return 2;
  }
  std::string line = report(end).dump();
  if (options.report_file.empty()) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  } else {
    std::ofstream out(options.report_file, std::ios::trunc);
    out << line << "\n";
    if (!out) {
      std::fprintf(stderr, "gnb_load: cannot write %s\n", options.report_file.c_str());
      return 2;
    }
  }
  if (options.progress > 0) progress_line(end);
  // A failed send outranks duplicate or reordered downlinks in the exit status.
  if (t.send_failures > 0) return 2;
  return t.duplicates > 0 || t.reordered > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  load_options options;
  bool help = false;
  if (!parse_load_options(argc, argv, options, help)) return 64;
  if (help) return 0;
  // Sending on an ended association then returns an error to send_one() instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  load_run run(options);
  return run.run();
}
