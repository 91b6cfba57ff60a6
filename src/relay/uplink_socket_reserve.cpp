/*
 * Gives libcurl its sockets through a callback that tries an ordinary socket first and falls back
 * on one set aside earlier. A successful open also refills the reserve, while running out of
 * descriptors takes one from it. The reserve is one list shared by all threads under a single
 * mutex, and a socket handed out leaves the list for good.
 */
#include "relay/uplink_socket_reserve.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "process_frame/logger.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace amf_application {

namespace {

// Reserved sockets are unconnected IPv4 TCP sockets, the kind every uplink connection to an
// AMF address uses; a connection of another kind opens its socket the plain way.
annotated_mutex reserve_mutex;
std::vector<int> reserve GUARDED_BY(reserve_mutex);

int new_tcp_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

void top_up_locked() EXCLUSIVE_LOCKS_REQUIRED(reserve_mutex) {
  while (reserve.size() < uplink_socket_reserve_size) {
    const int fd = new_tcp_socket();
    // A failure ends the refill quietly, short of the target size; the next successful open tries
    // again.
    if (fd < 0) return;
    reserve.push_back(fd);
  }
}

bool descriptors_ran_out(int err) { return err == EMFILE || err == ENFILE; }

curl_socket_t open_uplink_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // Saved at once, because locking or logging may overwrite errno before it is tested and printed.
  const int err = errno;
  unique_mutex_lock lock(reserve_mutex);
  if (fd >= 0) {
    top_up_locked();
    return fd;
  }
  // Protocol 0 means TCP for an IPv4 stream socket, so a reserved one fits there too.
  const bool reservable = address->family == AF_INET && address->socktype == SOCK_STREAM &&
                          (address->protocol == IPPROTO_TCP || address->protocol == 0);
  if (descriptors_ran_out(err) && reservable && !reserve.empty()) {
    const int reserved = reserve.back();
    reserve.pop_back();
    // Counted under the lock, so that the warning can be written after releasing it.
    const std::size_t left = reserve.size();
    lock.unlock();
    Logger::plugin_sbi().warn("Out of descriptors: the uplink takes a reserved socket (%zu left)", left);
    return reserved;
  }
  lock.unlock();
  Logger::plugin_sbi().error("Cannot open a socket for the uplink: %s:%d", std::strerror(err), err);
  return CURL_SOCKET_BAD;
}

}  // namespace

void fill_uplink_socket_reserve() {
  mutex_lock lock(reserve_mutex);
  top_up_locked();
}

void use_uplink_socket_reserve(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_uplink_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
}

std::size_t uplink_sockets_in_reserve() {
  mutex_lock lock(reserve_mutex);
  return reserve.size();
}

}  // namespace amf_application
