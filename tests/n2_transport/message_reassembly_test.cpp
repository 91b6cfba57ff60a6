// Reassembly of messages read in pieces, without sockets: whole messages, the length bound,
// the shared memory bound, the piece time-out, and what follows each drop.

#include "n2_transport/message_reassembly.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sctp::message_piece;
using sctp::message_reassembly;
using sctp::piece_result;
using sctp::reassembly_budget;

const sctp::reassembly_limits limits{1000, 100ms};
const sctp::reassembly_clock::time_point start{};

// The piece points into `bytes`, which must outlive its use.
message_piece piece_of(const std::string& bytes, bool end, uint16_t stream = 1, bool notification = false) {
  message_piece piece;
  piece.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
  piece.length = bytes.size();
  piece.end_of_record = end;
  piece.notification = notification;
  piece.stream = stream;
  return piece;
}

std::string message_of(const message_reassembly& r) {
  return std::string(reinterpret_cast<const char*>(r.message()), r.length());
}

TEST(MessageReassembly, PiecesBecomeOneMessageUpToTheLengthBound) {
  struct split {
    const char* name;
    std::vector<std::size_t> pieces;  // lengths; the last one carries the end of record
    piece_result result;
    std::size_t reported_length;
  };
  const split cases[] = {
      {"one piece", {10}, piece_result::complete, 10},
      {"one piece of the longest size", {1000}, piece_result::complete, 1000},
      {"three pieces", {400, 400, 1}, piece_result::complete, 801},
      {"pieces of the longest size", {500, 499, 1}, piece_result::complete, 1000},
      {"one byte too long", {500, 500, 1}, piece_result::dropped_too_long, 1001},
      {"one piece too long", {1001}, piece_result::dropped_too_long, 1001},
      {"far too long", {600, 600, 600, 600}, piece_result::dropped_too_long, 2400},
  };
  for (const split& c : cases) {
    SCOPED_TRACE(c.name);
    reassembly_budget budget(1 << 20);
    message_reassembly r(limits, budget);
    std::string whole;
    std::vector<std::string> pieces;  // a message in one piece points into it
    piece_result result = piece_result::incomplete;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      pieces.emplace_back(c.pieces[i], static_cast<char>('a' + i));
      whole += pieces.back();
      result = r.add(piece_of(pieces.back(), i + 1 == c.pieces.size()), start);
      if (i + 1 < c.pieces.size()) {
        ASSERT_EQ(result, piece_result::incomplete) << i;
        EXPECT_TRUE(r.in_progress());
      }
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(r.length(), c.reported_length);
    if (c.result == piece_result::complete) {
      EXPECT_EQ(message_of(r), whole);
    }
    EXPECT_LE(budget.held(), limits.max_message);
    r.finish();
    EXPECT_FALSE(r.in_progress());
    EXPECT_EQ(budget.held(), 0u);

    // The message after it is not affected.
    ASSERT_EQ(r.add(piece_of("next", false), start), piece_result::incomplete);
    ASSERT_EQ(r.add(piece_of("!", true), start), piece_result::complete);
    EXPECT_EQ(message_of(r), "next!");
  }
}

TEST(MessageReassembly, AMessageInOnePieceIsNotCopied) {
  reassembly_budget budget(0);  // no memory at all is needed
  message_reassembly r(limits, budget);
  const std::string bytes = "whole";
  ASSERT_EQ(r.add(piece_of(bytes, true), start), piece_result::complete);
  EXPECT_EQ(r.message(), reinterpret_cast<const uint8_t*>(bytes.data()));
  EXPECT_EQ(r.memory_held(), 0u);
}

TEST(MessageReassembly, TheSharedBudgetBoundsAllAssociationsTogether) {
  reassembly_budget budget(1200);
  message_reassembly first(limits, budget), second(limits, budget);
  ASSERT_EQ(first.add(piece_of(std::string(400, 'a'), false), start), piece_result::incomplete);
  ASSERT_EQ(first.add(piece_of(std::string(400, 'a'), false), start), piece_result::incomplete);
  ASSERT_EQ(second.add(piece_of(std::string(300, 'b'), false), start), piece_result::incomplete);
  EXPECT_EQ(budget.held(), first.memory_held() + second.memory_held());
  EXPECT_LE(budget.held(), budget.limit());

  // The second cannot grow: its message is dropped, with what it had read, and the rest of
  // it is read and dropped without another report.
  ASSERT_EQ(second.add(piece_of(std::string(300, 'b'), false), start), piece_result::dropped_no_room);
  EXPECT_EQ(second.length(), 600u);
  EXPECT_EQ(second.memory_held(), 0u);
  EXPECT_EQ(second.add(piece_of(std::string(300, 'b'), true), start), piece_result::incomplete);
  EXPECT_FALSE(second.in_progress());

  // The first goes on within the budget.
  ASSERT_EQ(first.add(piece_of(std::string(100, 'a'), true), start), piece_result::complete);
  EXPECT_EQ(message_of(first), std::string(900, 'a'));
  first.finish();
  EXPECT_EQ(budget.held(), 0u);

  // With the memory back, the second's next message goes through.
  ASSERT_EQ(second.add(piece_of(std::string(300, 'c'), false), start), piece_result::incomplete);
  ASSERT_EQ(second.add(piece_of(std::string(300, 'c'), true), start), piece_result::complete);
  EXPECT_EQ(message_of(second), std::string(600, 'c'));
}

TEST(MessageReassembly, AnOverduePieceDropsThePartialMessageAndItsRest) {
  reassembly_budget budget(1 << 20);
  message_reassembly r(limits, budget);
  EXPECT_EQ(r.deadline(), sctp::reassembly_clock::time_point::max());
  ASSERT_EQ(r.add(piece_of(std::string(300, 'a'), false), start), piece_result::incomplete);
  ASSERT_EQ(r.add(piece_of(std::string(200, 'a'), false), start + 50ms), piece_result::incomplete);
  EXPECT_EQ(r.deadline(), start + 150ms);
  EXPECT_FALSE(r.expire(start + 149ms));

  // A pause of the reads starts the wait afresh.
  r.restart_clock(start + 140ms);
  EXPECT_FALSE(r.expire(start + 200ms));
  ASSERT_TRUE(r.expire(start + 240ms));
  EXPECT_EQ(r.length(), 500u);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(r.expire(start + 10s)) << "reported once";

  // The rest of that message, when it comes late, is dropped up to its end of record.
  EXPECT_EQ(r.add(piece_of(std::string(200, 'a'), false), start + 1s), piece_result::incomplete);
  EXPECT_EQ(r.add(piece_of(std::string(200, 'a'), true), start + 1s), piece_result::incomplete);
  EXPECT_FALSE(r.in_progress());
  const std::string fresh = "fresh";
  ASSERT_EQ(r.add(piece_of(fresh, true), start + 1s), piece_result::complete);
  EXPECT_EQ(message_of(r), "fresh");

  // An over-long message being read to its end times out the same way.
  ASSERT_EQ(r.add(piece_of(std::string(1001, 'x'), false), start + 2s), piece_result::incomplete);
  ASSERT_TRUE(r.expire(start + 3s));
  EXPECT_EQ(r.length(), 1001u);
  EXPECT_EQ(r.add(piece_of("x", true), start + 4s), piece_result::incomplete);
}

TEST(MessageReassembly, APieceOfAnotherKindOrStreamDoesNotContinueTheMessage) {
  reassembly_budget budget(1 << 20);
  message_reassembly r(limits, budget);
  ASSERT_EQ(r.add(piece_of(std::string(300, 'a'), false, 2), start), piece_result::incomplete);
  EXPECT_TRUE(r.continues(piece_of("a", true, 2)));
  EXPECT_FALSE(r.continues(piece_of("a", true, 3)));
  EXPECT_FALSE(r.continues(piece_of("a", true, 2, true)));
  EXPECT_EQ(r.abandon(), 300u);
  EXPECT_FALSE(r.in_progress());
  EXPECT_EQ(budget.held(), 0u);
  const std::string note = "note";
  ASSERT_EQ(r.add(piece_of(note, true, 0, true), start), piece_result::complete);
  EXPECT_TRUE(r.notification());
}

}  // namespace
