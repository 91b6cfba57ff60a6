#pragma once
// Ports for tests: asked from the kernel, never fixed, so that test runs side by side (and
// two clones of the project) cannot collide.

#include <cstdint>

namespace test_env {

// A TCP port of the IPv4 address `host` that nothing is bound to right now; throws
// std::runtime_error when the kernel gives none.
uint16_t free_port(const char* host = "127.0.0.1");

}  // namespace test_env
