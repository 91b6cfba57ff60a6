// Drives three associations' reassembly, sharing one small memory budget, with a script read
// from the input: pieces of any length, kind, stream and end of record, clock steps, time-outs,
// abandons and finishes. After every step: the budget holds exactly what the associations hold
// and never more than its limit; a complete message is exactly the pieces fed since its first
// one and never longer than the limit; a drop for length reports more than the limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "n2_transport/message_reassembly.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t association_count = 3;
const sctp::reassembly_limits limits{3000, 100ms};
constexpr std::size_t budget_limit = 5000;

// Reads the script byte by byte; zero once it is used up.
struct script {
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

struct association {
  std::unique_ptr<sctp::message_reassembly> reassembly;
  std::string fed;  // what was fed since the message in progress began
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  script in{data, size};
  sctp::reassembly_budget budget(budget_limit);
  association associations[association_count];
  for (association& a : associations) a.reassembly = std::make_unique<sctp::message_reassembly>(limits, budget);
  auto now = sctp::reassembly_clock::time_point{};
  std::vector<uint8_t> piece_bytes;

  while (!in.done()) {
    const uint8_t op = in.next();
    association& a = associations[(op >> 3) % association_count];
    sctp::message_reassembly& r = *a.reassembly;
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {  // a piece: length, then flags (end of record, notification, stream)
        const std::size_t length = static_cast<std::size_t>(in.next()) * 16 + in.next() % 16;
        const uint8_t flags = in.next();
        piece_bytes.assign(length, 0);
        for (std::size_t i = 0; i < length; ++i) piece_bytes[i] = static_cast<uint8_t>(in.at + i);
        sctp::message_piece piece;
        piece.bytes = piece_bytes.data();
        piece.length = length;
        piece.end_of_record = (flags & 1) != 0;
        piece.notification = (flags & 2) != 0;
        piece.stream = static_cast<uint16_t>(flags >> 2 & 3);
        if (r.in_progress() && !r.continues(piece)) r.abandon();
        if (!r.in_progress()) a.fed.clear();
        a.fed.append(reinterpret_cast<const char*>(piece_bytes.data()), length);
        switch (r.add(piece, now)) {
          case sctp::piece_result::complete:
            check(r.length() == a.fed.size() && r.length() <= limits.max_message);
            check(r.length() == 0 || std::memcmp(r.message(), a.fed.data(), r.length()) == 0);
            check(r.notification() == piece.notification && r.stream() == piece.stream);
            check(!r.in_progress());
            if (in.next() & 1) r.finish();
            break;
          case sctp::piece_result::dropped_too_long:
            check(r.length() == a.fed.size() && r.length() > limits.max_message);
            check(!r.in_progress() && r.memory_held() == 0);
            break;
          case sctp::piece_result::dropped_no_room:
            check(r.memory_held() == 0);
            break;
          case sctp::piece_result::incomplete:
            check(r.in_progress() || piece.end_of_record);
            break;
        }
        break;
      }
      case 3:
        now += std::chrono::milliseconds(in.next());
        break;
      case 4:
        if (r.expire(now)) check(r.memory_held() == 0 && r.in_progress());
        break;
      case 5:
        r.abandon();
        check(!r.in_progress() && r.memory_held() == 0);
        break;
      case 6:
        r.restart_clock(now);
        break;
      case 7:
        r.finish();
        break;
    }
    std::size_t held = 0;
    for (const association& each : associations) held += each.reassembly->memory_held();
    check(held == budget.held() && held <= budget.limit());
  }
  for (association& a : associations) a.reassembly.reset();
  check(budget.held() == 0);
  return 0;
}
