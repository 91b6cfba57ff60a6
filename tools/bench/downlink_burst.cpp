// downlink_burst: how long a burst of downlink messages waits between the relay's 200 and the
// gNB's receipt. Plays one gNB: associates, sends one uplink so that the AMF simulator's record
// shows the relay's id of the association, then PUTs COUNT downlinks in a row to the relay's
// API and times each message from its 200 to its arrival on the association.
//
//   downlink_burst N2_ADDRESS:PORT API_ADDRESS:PORT AMF_RECORD_FILE [COUNT]   (COUNT: 10)
//
// Prints "gaps_ms=<each, in order> max_gap_ms=<largest>" and exits 0 when every message arrived
// whole; 1 with the reason on standard error otherwise.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto wait_bound = std::chrono::seconds(10);
constexpr uint32_t ngap_ppid = 60;

[[noreturn]] void fail(const std::string& reason) {
  std::fprintf(stderr, "downlink_burst: %s\n", reason.c_str());
  std::exit(1);
}

bool split_address(const std::string& text, std::string& host, uint16_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
  return port != 0;
}

int associate(const std::string& host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
  if (fd < 0) fail(std::string("SCTP socket: ") + std::strerror(errno));
  struct sctp_event_subscribe events {};
  events.sctp_data_io_event = 1;
  setsockopt(fd, IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof events);
  struct sockaddr_in relay {};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &relay.sin_addr) != 1) fail("not an IPv4 address: " + host);
  if (connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
    fail(std::string("association to the relay: ") + std::strerror(errno));
  }
  return fd;
}

// The relay's id of the association: the AMF simulator records the uplink's path.
uint32_t relay_association_id(const std::string& record_file, std::size_t lines_before) {
  const std::regex path(R"(/namf-comm/v1/plugin_n2/([0-9]+)/)");
  const auto deadline = clock_type::now() + wait_bound;
  while (clock_type::now() < deadline) {
    std::ifstream in(record_file);
    std::string line;
    for (std::size_t n = 0; std::getline(in, line); ++n) {
      std::smatch found;
      if (n >= lines_before && std::regex_search(line, found, path)) return std::stoul(found[1]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fail("the uplink never reached the AMF simulator's record " + record_file);
}

std::size_t line_count(const std::string& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

size_t ignore_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: downlink_burst N2_ADDRESS:PORT API_ADDRESS:PORT AMF_RECORD_FILE [COUNT]\n");
    return 64;
  }
  std::string n2_host, api_host;
  uint16_t n2_port = 0, api_port = 0;
  if (!split_address(argv[1], n2_host, n2_port) || !split_address(argv[2], api_host, api_port)) {
    fail("addresses are ADDRESS:PORT");
  }
  const std::string record_file = argv[3];
  const int count = argc == 5 ? std::atoi(argv[4]) : 10;
  if (count < 1 || count > 1000) fail("COUNT is from 1 to 1000");

  const int fd = associate(n2_host, n2_port);
  const std::size_t lines_before = line_count(record_file);
  const char uplink[] = {0x00, 0x15, 0x00, 0x01};
  if (sctp_sendmsg(fd, uplink, sizeof uplink, nullptr, 0, htonl(ngap_ppid), 0, 0, 0, 0) < 0) {
    fail(std::string("uplink send: ") + std::strerror(errno));
  }
  const uint32_t assoc_id = relay_association_id(record_file, lines_before);

  // The gNB's side: the time each downlink arrived whole, in order.
  std::vector<clock_type::time_point> arrived;
  std::thread receiver([&] {
    std::vector<char> buffer(65536);
    const auto deadline = clock_type::now() + wait_bound;
    while (static_cast<int>(arrived.size()) < count && clock_type::now() < deadline) {
      struct pollfd ready = {fd, POLLIN, 0};
      if (poll(&ready, 1, 100) != 1) continue;
      struct sctp_sndrcvinfo info {};
      int flags = 0;
      const int got = sctp_recvmsg(fd, buffer.data(), buffer.size(), nullptr, nullptr, &info, &flags);
      if (got <= 0) return;
      if ((flags & MSG_NOTIFICATION) == 0 && (flags & MSG_EOR) != 0) arrived.push_back(clock_type::now());
    }
  });

  // The AMF's side: the downlinks in a row on one kept-alive connection, as an AMF sends them.
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* curl = curl_easy_init();
  struct curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = "http://" + api_host + ":" + std::to_string(api_port) + "/nplugin-dr/v1/" +
                          std::to_string(assoc_id) + "/0";
  std::vector<clock_type::time_point> answered;
  for (int i = 0; i < count; ++i) {
    char body[64];
    std::snprintf(body, sizeof body, "{\"n2_data\":\"0015%04x\"}", i);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore_body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    const CURLcode done = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    answered.push_back(clock_type::now());
    if (done != CURLE_OK || status != 200) {
      fail("downlink PUT " + std::to_string(i) + ": " + curl_easy_strerror(done) + ", status " + std::to_string(status));
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  receiver.join();
  close(fd);

  if (static_cast<int>(arrived.size()) != count) {
    fail("the gNB received " + std::to_string(arrived.size()) + " of " + std::to_string(count) + " downlinks");
  }
  std::string gaps;
  double largest = 0;
  for (int i = 0; i < count; ++i) {
    // A message can arrive before its 200 is read: that is no wait at all.
    const double gap = std::max(0.0, std::chrono::duration<double, std::milli>(arrived[i] - answered[i]).count());
    largest = std::max(largest, gap);
    char text[32];
    std::snprintf(text, sizeof text, "%s%.1f", i == 0 ? "" : ",", gap);
    gaps += text;
  }
  std::printf("gaps_ms=%s max_gap_ms=%.1f\n", gaps.c_str(), largest);
  return 0;
}
