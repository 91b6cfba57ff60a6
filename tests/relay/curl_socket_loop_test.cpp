// The event loop under a libcurl multi handle, driven alone: libcurl's time-outs end transfers
// when nothing else wakes the loop, and a connection that libcurl closed leaves nothing behind
// that would keep the next socket under its number from being watched.

#include "relay/curl_socket_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "amf_http_server.h"
#include "relay/uplink_exchange.h"

namespace {

using amf_application::curl_socket_loop;

constexpr int sweep_ms = 50;
constexpr int sweeps_at_most = 300;  // the bound of one run: 15 s of sweeps

size_t ignore_body(char*, size_t size, size_t count, void*) { return size * count; }

// An HTTP/1.1 server on a Unix socket, which answers each request with 200 and closes. A
// client's connect there completes at once, so libcurl asks to watch a new socket for reading
// first, as it does a parked one.
class unix_http_server {
 public:
  unix_http_server() {
    char folder[] = "/tmp/curl-socket-loop.XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    path = std::string(folder) + "/http";
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
      close(listener);
      listener = -1;
      return;
    }
    thread = std::thread([this] { serve(); });
  }
  ~unix_http_server() {
    stopping = true;
    shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  bool up() const { return listener >= 0; }
  const std::string& socket_path() const { return path; }
  int answered() const { return answers.load(); }

 private:
  void serve() {
    while (!stopping) {
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // Headers, then the body of the length they give.
      for (;;) {
        const std::size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::size_t length_at = request.find("Content-Length: ");
          const std::size_t length = length_at < end ? std::strtoul(request.c_str() + length_at + 16, nullptr, 10) : 0;
          if (request.size() >= end + 4 + length) break;
        }
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (write(client, answer, sizeof answer - 1) > 0) ++answers;
      close(client);
    }
  }

  std::string path;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::atomic<int> answers{0};
  std::thread thread;
};

class CurlSocketLoop : public testing::Test {
 protected:
  void SetUp() override {
    amf_application::init_curl_once();
    multi = curl_multi_init();
    ASSERT_NE(multi, nullptr);
    loop = std::make_unique<curl_socket_loop>(multi);
    ASSERT_EQ(loop->open(sweep_ms), 0);
  }
  void TearDown() override {
    loop->detach();
    for (CURL* easy : transfers) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi);
    loop.reset();
  }

  void start_server(bool silent) {
    server = std::make_unique<amf_sim::amf_http_server>("127.0.0.1", 0);
    server->set_silent(silent);
    ASSERT_EQ(server->start(), 0) << server->error();
  }

  // A PUT to the server, or through the Unix socket at `unix_path` on a connection that
  // libcurl closes after it.
  CURL* add(long timeout_ms, const std::string& unix_path = {}) {
    CURL* easy = curl_easy_init();
    transfers.push_back(easy);
    if (unix_path.empty()) {
      const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/namf-comm/v1/plugin_n2/1/0";
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_URL, "http://localhost/namf-comm/v1/plugin_n2/1/0");
      curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, unix_path.c_str());
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);  // libcurl closes it once done
      // No timer of libcurl's own to run the transfer before its time-out: only the socket's
      // events bring it on.
      curl_easy_setopt(easy, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 60000L);
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, "{\"n2_data\":\"00\"}");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ignore_body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    loop->track(easy);
    EXPECT_EQ(curl_multi_add_handle(multi, easy), CURLM_OK);
    return easy;
  }

  // Drives the loop as the engine does until `count` transfers ended, or the bound passed.
  std::vector<CURLcode> run(std::size_t count) {
    std::vector<CURLcode> ended;
    auto take_ended = [&] {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) ended.push_back(message->data.result);
      }
    };
    for (int sweeps = 0; ended.size() < count && sweeps < sweeps_at_most;) {
      do {
        take_ended();
      } while (loop->run_due());
      if (ended.size() >= count) break;
      const curl_socket_loop::wake_reasons reasons = loop->act_on(loop->wait_for_events(false));
      if (reasons.sweep) ++sweeps;
    }
    take_ended();
    return ended;
  }

  CURLM* multi = nullptr;
  std::unique_ptr<curl_socket_loop> loop;
  std::unique_ptr<amf_sim::amf_http_server> server;
  std::vector<CURL*> transfers;
};

// Only the timer can end these: the server keeps every connection open and silent. Each
// transfer changes libcurl's next deadline, later and earlier, as the others come and go.
TEST_F(CurlSocketLoop, EachTransferToASilentServerEndsByItsOwnTimeOut) {
  start_server(true);
  for (long timeout_ms : {400L, 100L, 700L, 250L}) add(timeout_ms);
  const std::vector<CURLcode> ended = run(4);
  ASSERT_EQ(ended.size(), 4u) << "a time-out was lost";
  for (CURLcode code : ended) EXPECT_EQ(code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(code);
}

// libcurl closes each connection after its transfer (so does the server): the next
// connection's socket mostly takes the same number, and must be watched as a new socket.
TEST_F(CurlSocketLoop, ASocketUnderTheNumberOfOneLibcurlClosedIsWatchedAfresh) {
  unix_http_server unix_server;
  ASSERT_TRUE(unix_server.up());
  for (int i = 0; i < 20; ++i) {
    CURL* easy = add(10000, unix_server.socket_path());
    const std::vector<CURLcode> ended = run(1);
    ASSERT_EQ(ended.size(), 1u) << "transfer " << i << " never ended";
    ASSERT_EQ(ended[0], CURLE_OK) << "transfer " << i << ": " << curl_easy_strerror(ended[0]);
    curl_multi_remove_handle(multi, easy);
  }
  EXPECT_EQ(unix_server.answered(), 20);
}

}  // namespace
