/*
 * Lets the kernel choose a port: a TCP socket is bound to the host with port 0, the number it was
 * given is read back, and the socket is closed before the number is returned.
 */
#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_env {

uint16_t free_port(const char* host) {
  // Zeroed, so sin_port is 0, which makes bind pick an ephemeral port.
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) throw std::runtime_error(std::string("not an address: ") + host);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof(address);
  // getsockname overwrites address with the port actually bound.
  const bool found = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);
  if (!found) throw std::runtime_error(std::string("no free port on ") + host);
  return ntohs(address.sin_port);
}

}  // namespace test_env
