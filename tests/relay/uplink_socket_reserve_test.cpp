// The uplink's spare sockets: filled to their size at start, and taken by a connection when
// the process has run out of descriptors (in a child process, whose descriptor limit is
// lowered to what it holds).

#include "relay/uplink_socket_reserve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace {

using amf_application::fill_uplink_socket_reserve;
using amf_application::uplink_socket_reserve_size;
using amf_application::uplink_sockets_in_reserve;

TEST(UplinkSocketReserve, FillsToItsSizeOnceWithoutGrowing) {
  fill_uplink_socket_reserve();
  EXPECT_EQ(uplink_sockets_in_reserve(), uplink_socket_reserve_size);
  const int descriptors = test_env::open_descriptor_count();
  fill_uplink_socket_reserve();
  EXPECT_EQ(uplink_sockets_in_reserve(), uplink_socket_reserve_size);
  EXPECT_EQ(test_env::open_descriptor_count(), descriptors);
}

// Connects to a listener of this process with every descriptor in use: the reserve gives the
// connection its socket. Exits 0 when it did, and the reserve is one socket short.
[[noreturn]] void connect_without_descriptors() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::_Exit(2);
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) std::_Exit(3);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  amf_application::use_uplink_socket_reserve(curl);
  fill_uplink_socket_reserve();
  const std::size_t before = uplink_sockets_in_reserve();

  // No descriptor number is left below the limit.
  const int next = fcntl(0, F_DUPFD, 0);
  if (next < 0) std::_Exit(4);
  close(next);
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(next);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(5);
  if (socket(AF_INET, SOCK_STREAM, 0) >= 0) std::_Exit(6);

  const CURLcode result = curl_easy_perform(curl);
  std::_Exit(result == CURLE_OK && uplink_sockets_in_reserve() == before - 1 ? 0 : 7);
}

TEST(UplinkSocketReserve, AConnectionTakesAReservedSocketWhenDescriptorsRunOut) {
  EXPECT_EXIT(connect_without_descriptors(), testing::ExitedWithCode(0), "");
}

}  // namespace
