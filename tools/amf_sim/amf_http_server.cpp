#include "amf_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace amf_sim {

namespace {

std::string system_error(const std::string& what) {
  int error_number = errno;
  return what + ": " + std::strerror(error_number) + " (" + std::to_string(error_number) + ")";
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool wants_close(const http_request& request) {
  std::string connection;
  if (const std::string* value = request.header("connection")) {
    for (char ch : *value) connection.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  if (connection == "close") return true;
  return request.version == "HTTP/1.0" && connection != "keep-alive";
}

}  // namespace

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

amf_http_server::amf_http_server(std::string address, uint16_t port)
    : listen_address(std::move(address)), requested_port(port) {}

amf_http_server::~amf_http_server() { stop(); }

void amf_http_server::set_status(int new_status) { status = new_status; }
void amf_http_server::set_silent(bool new_silent) { silent = new_silent; }

void amf_http_server::set_hooks(request_hook before_answer, request_hook after_answer) {
  before_answer_hook = std::move(before_answer);
  after_answer_hook = std::move(after_answer);
}

std::vector<http_request> amf_http_server::requests() const {
  std::lock_guard<std::mutex> lock(requests_mutex);
  return received;
}

int amf_http_server::start() {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(requested_port);
  if (inet_pton(AF_INET, listen_address.c_str(), &socket_address.sin_addr) != 1) {
    last_error = "not an IPv4 address: " + listen_address;
    return -1;
  }
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    last_error = system_error("socket");
    return -1;
  }
  int on = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const std::string where = listen_address + ":" + std::to_string(requested_port);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof(socket_address)) != 0) {
    last_error = system_error("cannot bind " + where);
  } else if (::listen(listen_fd, 64) != 0) {
    last_error = system_error("cannot listen on " + where);
  } else {
    socklen_t length = sizeof(socket_address);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&socket_address), &length);
    bound_port = ntohs(socket_address.sin_port);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) last_error = system_error("eventfd");
  }
  if (wake_fd < 0) {
    ::close(listen_fd);
    listen_fd = -1;
    return -1;
  }
  server_thread = std::thread(&amf_http_server::serve, this);
  return 0;
}

void amf_http_server::stop() {
  if (!server_thread.joinable()) return;
  uint64_t one = 1;
  if (::write(wake_fd, &one, sizeof(one)) < 0) {
    // Cannot happen with a valid eventfd below its limit; the thread would then run on.
  }
  server_thread.join();
  for (connection& c : connections) ::close(c.fd);
  connections.clear();
  ::close(listen_fd);
  ::close(wake_fd);
  listen_fd = wake_fd = -1;
}

void amf_http_server::serve() {
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign({{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}});
    for (const connection& c : connections) watched.push_back({c.fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0) return;

    // Connections first, by the indices polled; new ones are appended after them.
    std::vector<connection> still_open;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      connection& c = connections[i];
      if (watched[i + 2].revents == 0 || read_from(c)) {
        still_open.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    connections.swap(still_open);

    if (watched[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connection c;
        c.fd = fd;
        connections.push_back(std::move(c));
      }
    }
  }
}

bool amf_http_server::read_from(connection& c) {
  char chunk[16384];
  ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  if (c.silent) return true;
  c.buffer.append(chunk, static_cast<std::size_t>(n));

  for (;;) {
    http_request request;
    bool awaits_continue = false;
    std::string error;
    parse_result result = parse_http_request(c.buffer, request, awaits_continue, error);
    if (result == parse_result::incomplete) {
      if (awaits_continue && !c.continue_sent) {
        c.continue_sent = true;
        if (!send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
      }
      return true;
    }
    if (result == parse_result::bad) {
      send_all(c.fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(error.size()) +
                         "\r\nConnection: close\r\n\r\n" + error);
      return false;
    }
    c.continue_sent = false;
    {
      std::lock_guard<std::mutex> lock(requests_mutex);
      received.push_back(request);
    }
    if (before_answer_hook) before_answer_hook(request);
    if (silent) {
      c.silent = true;
      c.buffer.clear();
      return true;
    }
    if (!answer(c)) return false;
    if (after_answer_hook) after_answer_hook(request);
    if (wants_close(request)) return false;
  }
}

bool amf_http_server::answer(connection& c) {
  const int code = status;
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
  // A 204 carries no body and, by the protocol's rules, no length either.
  if (code != 204 && code >= 200) head += "Content-Length: 0\r\n";
  head += "\r\n";
  return send_all(c.fd, head);
}

}  // namespace amf_sim
