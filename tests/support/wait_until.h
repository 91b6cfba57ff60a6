#pragma once
// Waiting for an event in a test: polls a condition, with a bound, instead of sleeping.

#include <chrono>
#include <functional>

namespace test_env {

// Polls `condition` about every millisecond until it holds (true) or `bound` has passed (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

}  // namespace test_env
