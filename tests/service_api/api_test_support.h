#pragma once
// Test helpers of the service API: a raw HTTP/1.1 client (exact bytes on the wire, so sizes
// and headers can be checked) and the real API server running on a loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_frame/plugin_config.h"
#include "relay/amf_registry.h"
#include "relay/load_report.h"
#include "service_api/plugin_server.h"
#include "support/free_port.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace api_test {

// The service API tests' own loopback address.
constexpr const char* server_host = "127.0.4.1";

struct http_answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool has_header(const std::string& name) const {
    std::string lower_head, lower_name = "\r\n" + name + ":";
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower_head.find(lower_name) != std::string::npos;
  }
};

inline std::string make_request(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

inline int connect_to(const char* host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  struct timeval bound {10, 0};  // no answer within this is a failure, not a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `raw` as it is and reads one answer (by its Content-Length).
inline http_answer send_raw(uint16_t port, const std::string& raw) {
  const int fd = connect_to(server_host, port);
  if (fd < 0) throw std::runtime_error("cannot connect to the API server");
  for (size_t sent = 0; sent < raw.size();) {
    const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse an oversized request before reading it all
    sent += static_cast<size_t>(n);
  }
  std::string received;
  http_answer answer;
  for (;;) {
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    const size_t end_of_head = received.find("\r\n\r\n");
    if (end_of_head == std::string::npos) continue;
    answer.head = received.substr(0, end_of_head);
    const size_t length_at = answer.head.find("Content-Length: ");
    const size_t length = length_at == std::string::npos ? 0 : std::stoul(answer.head.substr(length_at + 16));
    if (received.size() >= end_of_head + 4 + length) {
      answer.body = received.substr(end_of_head + 4, length);
      break;
    }
  }
  close(fd);
  if (answer.head.size() > 12) answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

inline http_answer request(uint16_t port, const std::string& method, const std::string& path,
                           const std::string& body = "") {
  return send_raw(port, make_request(method, path, body));
}

// One client connection that reads answers as they come, by their Content-Length.
class raw_connection {
 public:
  explicit raw_connection(uint16_t port) : fd_(connect_to(server_host, port)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to the API server");
  }
  ~raw_connection() { close(fd_); }
  raw_connection(const raw_connection&) = delete;
  raw_connection& operator=(const raw_connection&) = delete;

  void send_all(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void end_input() { shutdown(fd_, SHUT_WR); }

  // Up to `count` answers; fewer when the server closes first (or the read bound passes).
  std::vector<http_answer> answers(std::size_t count) {
    std::vector<http_answer> got;
    while (got.size() < count) {
      const std::size_t head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        http_answer answer;
        answer.head = buffer_.substr(0, head_end);
        const std::size_t at = answer.head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(answer.head.substr(at + 16));
        if (buffer_.size() >= head_end + 4 + length) {
          answer.body = buffer_.substr(head_end + 4, length);
          answer.status = std::stoi(answer.head.substr(9, 3));
          buffer_.erase(0, head_end + 4 + length);
          got.push_back(answer);
          continue;
        }
      }
      if (!read_more()) break;
    }
    return got;
  }

  // True when the server ends the connection with nothing more to read (within the bound).
  bool closed_by_server() {
    while (buffer_.empty()) {
      if (!read_more()) return ended_;
    }
    return false;
  }

 private:
  bool read_more() {
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    ended_ = n == 0;
    return false;
  }

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// A relay configuration whose API is served on `sbi_address`:`sbi_port` (N2 on a free port).
inline std::string relay_config(const std::string& sbi_address, uint16_t sbi_port) {
  return "PLUGIN:\n{\n  INTERFACES:\n  {\n"
         "    NGAP: { INTERFACE_NAME = \"lo\"; IPV4_ADDRESS = \"127.0.4.1\"; PORT = 0; };\n"
         "    SBI: { INTERFACE_NAME = \"lo\"; IPV4_ADDRESS = \"" +
         sbi_address + "\"; PORT = " + std::to_string(sbi_port) +
         "; };\n"
         "    NRF: { INTERFACE_NAME = \"lo\"; IPV4_ADDRESS = \"127.0.4.9\"; PORT = 8282; };\n"
         "  };\n};\n";
}

// A port of server_host that nothing listens on right now.
inline uint16_t free_port() { return test_env::free_port(server_host); }

using test_env::wait_until;

// Waits, with wait_until's bound, until something on server_host accepts connections on `port`.
inline bool wait_until_accepting(uint16_t port) {
  return wait_until([port]() {
    const int fd = connect_to(server_host, port);
    if (fd < 0) return false;
    close(fd);
    return true;
  });
}

// What the API works with in the tests: the process's registry, the settings of plugin_cfg as
// they are now, the tests' counter sets, and `downlink` (none: the N2 side is not running).
inline plugin_api_objects api_objects(sctp::downlink_sender* downlink = nullptr) {
  plugin_api_objects objects(amf_application::registry, test_env::api_counts(), test_env::relay_counts());
  objects.downlink = downlink;
  objects.load_reports = amf_application::load_report_settings_of(plugin_cfg);
  objects.limits = plugin_cfg.api;
  return objects;
}

// The real API server on server_host, serving from a thread of its own until destroyed.
class running_server {
 public:
  explicit running_server(sctp::downlink_sender* downlink = nullptr)
      : port_(free_port()), server_(Pistache::Address(server_host, Pistache::Port(port_)), api_objects(downlink)) {
    server_.init(2);
    thread_ = std::thread([copy = server_]() mutable { copy.start(); });
    if (!wait_until_accepting(port_)) throw std::runtime_error("the API server does not accept connections");
  }
  ~running_server() {
    server_.shutdown();
    thread_.join();
  }
  running_server(const running_server&) = delete;
  running_server& operator=(const running_server&) = delete;

  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  PLUGINApiServer server_;
  std::thread thread_;
};

// Holds a listening socket on server_host, so that the port is in use.
class occupied_port {
 public:
  occupied_port() : port_(free_port()) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    inet_pton(AF_INET, server_host, &address.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot occupy a port");
    }
  }
  ~occupied_port() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  int fd_ = -1;
};

}  // namespace api_test
