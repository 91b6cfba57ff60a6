#pragma once
// Sockets kept aside for the uplink's connections to the AMFs. When the process has no
// descriptor left (a flood of API connections, a low limit), a new connection takes one of
// these instead of failing, so the uplink keeps reaching the AMFs; the reserve fills up again
// once descriptors are free. Thread-safe: any uplink engine may use it from any thread.

#include <curl/curl.h>

#include <cstddef>

namespace amf_application {

// Enough for the connections the uplink opens while descriptors are out.
constexpr std::size_t uplink_socket_reserve_size = 8;

// Fills the reserve; called at start, before the other servers take descriptors.
void fill_uplink_socket_reserve();

// Makes `curl` open its connections through the reserve: a plain socket when descriptors
// are free (topping the reserve up), a reserved one when they have run out.
void use_uplink_socket_reserve(CURL* curl);

// Sockets in the reserve now.
std::size_t uplink_sockets_in_reserve();

}  // namespace amf_application
