#pragma once
// The weights of the new-UE choice in a pool whose AMFs told the relay of themselves: the
// load-report weights when a full round exists, else the AMFs' relative capacities, else equal
// shares; each AMF's share then cut to the percentage it keeps (none when it is wholly
// unavailable or refuses by overload, 100 minus its reduction when overloaded with one).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/amf_table.h"
#include "relay/new_ue_choice.h"

namespace amf_application {

enum class choice_reason : uint8_t { tmsi, set, weight, capacity, rotation };
const char* choice_reason_name(choice_reason reason);

struct weighting {
  choice_reason reason = choice_reason::rotation;
  // One per position of the list; none when the choice is the one without a table (the
  // rotation, or the load-report weights as they are).
  std::optional<std::vector<int64_t>> weights;
};

// `shares` as amf_table::shares gives them. An AMF without a capacity of its own weighs as the
// mean of those that have one.
weighting weigh(const std::vector<std::string>& list, const std::optional<slot_weights>& load,
                const std::optional<std::vector<amf_share>>& shares);

}  // namespace amf_application
