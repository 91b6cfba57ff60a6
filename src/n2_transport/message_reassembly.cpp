#include "n2_transport/message_reassembly.h"

#include <algorithm>

namespace sctp {

bool reassembly_budget::take(std::size_t bytes) {
  if (bytes > limit_ - held_) return false;
  held_ += bytes;
  return true;
}

void message_reassembly::release() {
  std::vector<uint8_t>().swap(buffer_);
  budget_->give_back(held_);
  held_ = 0;
  message_ = nullptr;
  if (mode_ == mode::assembling) mode_ = mode::idle;
}

bool message_reassembly::hold(std::size_t bytes) {
  const std::size_t needed = buffer_.size() + bytes;
  if (needed <= held_) return true;
  // Grow by doubling, never past the longest message, and account what is reserved.
  const std::size_t wanted = std::min(std::max(needed, 2 * held_), limits_.max_message);
  if (!budget_->take(wanted - held_)) return false;
  buffer_.reserve(wanted);
  held_ = wanted;
  return true;
}

bool message_reassembly::continues(const message_piece& piece) const {
  return piece.notification == notification_ && piece.stream == stream_;
}

std::size_t message_reassembly::abandon() {
  const std::size_t read = mode_ == mode::assembling ? buffer_.size() : length_;
  mode_ = mode::idle;
  release();
  length_ = 0;
  return read;
}

piece_result message_reassembly::add(const message_piece& piece, reassembly_clock::time_point now) {
  last_piece_ = now;
  if (mode_ == mode::idle) {
    release();
    notification_ = piece.notification;
    stream_ = piece.stream;
    length_ = 0;
    if (piece.end_of_record && piece.length <= limits_.max_message) {
      message_ = piece.bytes;  // whole in one piece: nothing to copy
      length_ = piece.length;
      return piece_result::complete;
    }
    mode_ = mode::assembling;
  }

  switch (mode_) {
    case mode::assembling:
      if (buffer_.size() + piece.length > limits_.max_message) {
        length_ = buffer_.size() + piece.length;
        release();
        mode_ = mode::too_long;
      } else if (!hold(piece.length)) {
        length_ = buffer_.size() + piece.length;
        release();
        mode_ = mode::dropping;
        return piece_result::dropped_no_room;
      } else {
        buffer_.insert(buffer_.end(), piece.bytes, piece.bytes + piece.length);
        if (!piece.end_of_record) return piece_result::incomplete;
        mode_ = mode::idle;
        message_ = buffer_.data();
        length_ = buffer_.size();
        return piece_result::complete;
      }
      break;  // the piece that made it too long has been counted
    case mode::too_long:
    case mode::dropping:
      length_ += piece.length;
      break;
    case mode::idle:
      break;
  }
  if (!piece.end_of_record) return piece_result::incomplete;
  const bool report = mode_ == mode::too_long;
  mode_ = mode::idle;
  return report ? piece_result::dropped_too_long : piece_result::incomplete;
}

reassembly_clock::time_point message_reassembly::deadline() const {
  if (mode_ == mode::idle || mode_ == mode::dropping) return reassembly_clock::time_point::max();
  return last_piece_ + limits_.piece_timeout;
}

bool message_reassembly::expire(reassembly_clock::time_point now) {
  if (now < deadline()) return false;
  if (mode_ == mode::assembling) length_ = buffer_.size();
  release();
  mode_ = mode::dropping;
  return true;
}

}  // namespace sctp
