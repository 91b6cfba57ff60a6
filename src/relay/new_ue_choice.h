#pragma once
// The AMF for a UE the relay has not seen: by default the next AMF of a rotation of its own;
// with load weights, a smooth weighted round robin over the AMF list in which each load-report
// slot address on the list carries its slot's weight and every other address weight 1.
//
// A weight of 0 or below takes no new UEs while any other candidate has weight; when every
// candidate has weight 0 the plain rotation picks. An address listed twice has two places.
//
// Any thread; one mutex guards the rotation and the weighted state.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace amf_application {

struct slot_weights {
  std::array<std::string, 4> addresses;  // the load-report slots' addresses
  std::array<int32_t, 4> weights;        // their weights from the last complete round
  bool operator==(const slot_weights& other) const {
    return addresses == other.addresses && weights == other.weights;
  }
};

// The weight of `address` in a round: its slot's weight (0 when not above 0), 1 off the slots.
int64_t weight_of(const std::string& address, const slot_weights& weights);

class new_ue_choice {
 public:
  // The AMF of `list` for the next new UE, passing over those `avoid` holds; none when the
  // list is empty or every address is avoided. `weights` is none without a complete round.
  std::optional<std::string> pick(const std::vector<std::string>& list,
                                  const std::function<bool(const std::string&)>& avoid,
                                  const std::optional<slot_weights>& weights);
  // The same smooth weighted round robin with a weight per position of `list`.
  std::optional<std::string> pick_weighted(const std::vector<std::string>& list,
                                           const std::function<bool(const std::string&)>& avoid,
                                           const std::vector<int64_t>& weights);

 private:
  std::optional<std::string> smooth_locked(const std::vector<std::string>& list,
                                           const std::function<bool(const std::string&)>& avoid,
                                           const std::vector<int64_t>& weights);
  std::optional<std::string> rotate_locked(const std::vector<std::string>& list,
                                           const std::function<bool(const std::string&)>& avoid);

  std::mutex mutex;
  uint64_t rotation = 0;                          // guarded by mutex
  std::vector<std::string> weighted_list;         // the list the weighted state belongs to
  std::vector<int64_t> weighted_weights;          // the weights it belongs to
  std::vector<int64_t> current;                   // running weight per list position
};

}  // namespace amf_application
