#pragma once
// Reassembly of the messages that an association's socket hands over in pieces (a read
// buffer smaller than the message, or the stack's partial delivery of a message larger than
// its receive buffer). Pure bookkeeping without sockets, so that any sequence of pieces can
// be fed to it: the receiver thread feeds the pieces it reads, one association per object.
//
// Bounds: a message longer than `max_message` is dropped whole; the memory held by partial
// messages of all associations together stays within one shared budget; a message whose
// next piece is overdue by `piece_timeout` is dropped, so that a peer that went silent does
// not hold memory until its association times out. After a drop, the rest of that message
// is read and dropped up to its end of record.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sctp {

using reassembly_clock = std::chrono::steady_clock;

struct reassembly_limits {
  std::size_t max_message;                 // longest message handed on, in bytes
  std::chrono::milliseconds piece_timeout;  // longest wait for the next piece of a message
};

// The memory that partial messages may hold, shared by all associations of one server.
// Not thread-safe: one thread (the receiver) uses it.
class reassembly_budget {
 public:
  explicit reassembly_budget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes);  // false, taking nothing, when that would pass the limit
  void give_back(std::size_t bytes) { held_ -= bytes; }
  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t held_ = 0;
};

// One piece as read from the socket.
struct message_piece {
  const uint8_t* bytes = nullptr;
  std::size_t length = 0;
  bool end_of_record = false;  // MSG_EOR: the last piece of its message
  bool notification = false;   // MSG_NOTIFICATION: a piece of a notification, not of data
  uint16_t stream = 0;
};

enum class piece_result {
  incomplete,        // more pieces to come (or the rest of a dropped message is being read)
  complete,          // message() holds the whole message
  dropped_too_long,  // the message ended and was longer than max_message: dropped whole
  dropped_no_room,   // the shared budget could not hold the message: dropped from here on
};

class message_reassembly {
 public:
  message_reassembly(const reassembly_limits& limits, reassembly_budget& budget)
      : limits_(limits), budget_(&budget) {}
  ~message_reassembly() { release(); }
  message_reassembly(const message_reassembly&) = delete;
  message_reassembly& operator=(const message_reassembly&) = delete;

  // Takes one piece read at `now`. A piece that does not continue the message in progress
  // (see continues) must not be given before abandon().
  piece_result add(const message_piece& piece, reassembly_clock::time_point now);

  // After `complete`: the whole message, valid until the next add, finish or abandon. A
  // message that came in one piece is not copied: it points into that piece's bytes.
  const uint8_t* message() const { return message_; }
  // After `complete`: the message's length; after a drop: the bytes of the dropped message
  // read so far (its whole length for dropped_too_long).
  std::size_t length() const { return length_; }
  bool notification() const { return notification_; }
  uint16_t stream() const { return stream_; }

  // After `complete`: gives the message's memory back.
  void finish() { release(); }

  // A message is partly read (held, or being dropped up to its end).
  bool in_progress() const { return mode_ != mode::idle; }
  // Whether `piece` can belong to the message in progress: same kind, same stream. The
  // stack never interleaves messages on one socket; a piece that does not continue means
  // that the stack gave up the message in progress.
  bool continues(const message_piece& piece) const;
  // Forgets the message in progress, holding nothing; returns the bytes it had read.
  std::size_t abandon();

  // When the next piece is due; time_point::max() when no message is held.
  reassembly_clock::time_point deadline() const;
  // Drops the held message if its next piece is overdue at `now`: true, with length() the
  // bytes it had read. Its remaining pieces will be read and dropped silently.
  bool expire(reassembly_clock::time_point now);
  // Starts the wait for the next piece afresh (after the socket was not read for a while).
  void restart_clock(reassembly_clock::time_point now) { last_piece_ = now; }

  std::size_t memory_held() const { return held_; }

 private:
  enum class mode {
    idle,          // no message in progress
    assembling,    // pieces of a message are held in buffer_
    too_long,      // past max_message: read up to its end, then reported
    dropping,      // already reported (no room, timed out): read up to its end silently
  };
  void release();
  bool hold(std::size_t bytes);  // grows buffer_ within the budget to hold `bytes` more

  reassembly_limits limits_;
  reassembly_budget* budget_;
  mode mode_ = mode::idle;
  std::vector<uint8_t> buffer_;  // the pieces of the message being assembled
  std::size_t held_ = 0;         // taken from the budget for buffer_
  const uint8_t* message_ = nullptr;
  std::size_t length_ = 0;
  bool notification_ = false;
  uint16_t stream_ = 0;
  reassembly_clock::time_point last_piece_{};
};

}  // namespace sctp
