// minimal_forwarder: the sandbox's ceiling for the uplink rows of the benchmark. One thread:
// it reads each NGAP message from an SCTP socket and PUTs it, as the relay would (same URL
// shape, headers, options and body), on one kept-alive libcurl handle to one AMF, then reads
// the next. No logging, no time stamp, no choice, no queue.
//
//   minimal_forwarder LISTEN_ADDRESS PORT AMF_ADDRESS   serves until killed

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

size_t drop_body(char*, size_t size, size_t count, void*) { return size * count; }

std::string hex_of(const unsigned char* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return text;
}

int listen_sctp(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP);
  if (fd < 0) return -1;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &where.sin_addr) != 1) return -1;
  sctp_event_subscribe events{};
  events.sctp_data_io_event = 1;  // the association and stream of each message
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (setsockopt(fd, IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof events) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 128) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const long port = argc == 4 ? std::atol(argv[2]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: minimal_forwarder LISTEN_ADDRESS PORT AMF_ADDRESS\n");
    return 1;
  }
  const int fd = listen_sctp(argv[1], static_cast<uint16_t>(port));
  if (fd < 0) {
    std::fprintf(stderr, "minimal_forwarder: cannot listen on %s:%ld: %s\n", argv[1], port, std::strerror(errno));
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const std::string prefix = std::string("http://") + argv[3] + ":8282/namf-comm/v1/plugin_n2/";
  std::printf("listening %s:%ld\n", argv[1], port);
  std::fflush(stdout);

  unsigned char buffer[10240];
  for (;;) {
    sctp_sndrcvinfo info{};
    int flags = 0;
    const int got = sctp_recvmsg(fd, buffer, sizeof buffer, nullptr, nullptr, &info, &flags);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "minimal_forwarder: sctp_recvmsg: %s\n", std::strerror(errno));
      return 1;
    }
    if ((flags & MSG_NOTIFICATION) != 0) continue;
    const std::string url = prefix + std::to_string(info.sinfo_assoc_id) + "/" + std::to_string(info.sinfo_stream);
    const std::string body = "{\"n2_data\":\"" + hex_of(buffer, static_cast<std::size_t>(got)) + "\"}";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_perform(curl);
  }
}
