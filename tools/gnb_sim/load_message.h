#pragma once
// The messages of the load tool: NGAP UplinkNASTransport messages (valid aligned PER) whose
// NAS payload container starts with a tag naming the run, the sender's association and stream,
// and the message's sequence number on that stream. The AMF side and the gNB side read the tag
// back to check what arrived, in which order, and how often.

#include <cstddef>
#include <cstdint>
#include <string>

struct load_tag {
  uint32_t run = 0;          // tells the messages of one load run from those of another
  uint32_t association = 0;  // the sender's index of its association, from 0
  uint16_t stream = 0;       // the SCTP stream the message was sent on
  uint32_t sequence = 0;     // 1, 2, 3, ... per (association, stream)
};

// Smallest and largest message sizes the tool builds.
std::size_t load_message_min_size();
constexpr std::size_t load_message_max_size = 16000;

// The message for `tag`, `size` bytes long (clamped to the bounds above).
std::string load_message(const load_tag& tag, std::size_t size);

// Reads the tag of a message built by load_message; false for any other message.
bool read_load_tag(const std::string& message, load_tag& tag);
