#pragma once
// A raw client connection to the API server, for the tests of its connections.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "service_api/api_test_support.h"

namespace api_test {

// One client connection that reads answers as they come, by their Content-Length.
class raw_connection {
 public:
  explicit raw_connection(uint16_t port) : fd_(api_test::connect_to(api_test::server_host, port)) {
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
  std::vector<api_test::http_answer> answers(std::size_t count) {
    std::vector<api_test::http_answer> got;
    while (got.size() < count) {
      const std::size_t head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        api_test::http_answer answer;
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

}  // namespace api_test
