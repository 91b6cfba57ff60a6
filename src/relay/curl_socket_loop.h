#pragma once
// The event loop under a libcurl multi handle: libcurl tells it which sockets to watch and when
// its next time-out is due (CURLMOPT_SOCKETFUNCTION, CURLMOPT_TIMERFUNCTION), and it hands
// each ready socket and each due time-out back with curl_multi_socket_action. One epoll set
// holds the transfers' sockets, a timerfd for libcurl's time-out, a timerfd for the owner's own
// periodic sweep and an eventfd that other threads ring. The loop reads no clock itself: the
// kernel keeps both timers, and libcurl's is set at most once per wait.
//
// Threads: everything but ring() runs on the one thread that drives the multi handle.

#include <curl/curl.h>
#include <sys/epoll.h>

#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace amf_application {

class curl_socket_loop {
 public:
  // What one wait brought besides the transfers' own events.
  struct wake_reasons {
    bool sweep = false;  // the periodic sweep is due
  };

  // Takes over the socket and timer callbacks of `multi`. The multi handle and its transfers
  // end between detach() and the loop's end: their connections still tell the loop of their
  // close then.
  //
  // With `whole_requests` (HTTP/1.1), a kept connection's next request leaves in one TCP
  // segment, though libcurl sends its headers and its body apart: the socket is corked while
  // parked and uncorked once libcurl asks to watch it again, which it does once the request is
  // out. (A request held by the cork at worst waits for the kernel's 200 ms.)
  explicit curl_socket_loop(CURLM* multi, bool whole_requests = false);
  ~curl_socket_loop();
  // Gives the multi handle's callbacks back.
  void detach();
  curl_socket_loop(const curl_socket_loop&) = delete;
  curl_socket_loop& operator=(const curl_socket_loop&) = delete;

  // Makes the epoll set, the timers and the bell, with the sweep due every `sweep_ms`: 0, or
  // -1 after logging why not.
  int open(int sweep_ms);

  // Lets the loop see each connection socket of `easy` opened and closed, so that a kept
  // connection's next transfer takes its parked socket back without a system call. Every
  // transfer of the multi handle must have it.
  void track(CURL* easy);

  // Any thread: the next wait returns at once. Only a ring while the owner may be in a blocking
  // wait costs a system call, and only the first of them.
  void ring();

  // Runs what libcurl asked to run at once (a time-out of 0: a transfer just added). True when
  // it ran anything; the owner then reads libcurl's finished transfers again.
  bool run_due();
  // Whether libcurl asked for an immediate run that has not happened yet.
  bool due() const { return due_now; }

  // Waits for socket events, libcurl's time-out, the sweep or a ring; at once when due() or
  // `at_once`. Returns how many came; act_on hands them to libcurl. Apart so that the owner
  // can hold its lock for the actions and not for the wait.
  int wait_for_events(bool at_once);
  wake_reasons act_on(int count);

 private:
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* loop);
  static int on_socket_open(void* loop, curl_socket_t socket, curlsocktype purpose);
  static int on_socket_close(void* loop, curl_socket_t socket);
  void watch(curl_socket_t socket, int what);
  bool watched(curl_socket_t socket) const;
  void arm_timer(long timeout_ms);
  void arm_asked();
  void socket_action(curl_socket_t socket, int flags);

  void uncork(curl_socket_t socket);

  CURLM* const multi;
  const bool whole_requests;
  int epoll_fd = -1;
  int bell_fd = -1;    // eventfd that ring() writes
  int timer_fd = -1;   // libcurl's next time-out
  int sweep_fd = -1;   // the owner's periodic sweep
  std::atomic<bool> asleep{false};           // the owner may be in a blocking wait
  std::atomic<bool> rung_since_wait{false};  // ring() was called since the owner's last wait
  bool due_now = false;              // libcurl asked for a time-out of 0
  bool asked = false;                // libcurl asked for another time-out since the last wait
  long asked_ms = -1;                // its last ask: -1 none, else milliseconds
  // The sockets in the epoll set, with what libcurl asked to watch of each. A socket libcurl
  // no longer watches stays in the set for reading (parked): a kept connection's next
  // transfer, which asks for reading once its request is out, then costs no epoll_ctl. A
  // parked socket that becomes readable (its peer closed it) leaves the set then; one that
  // libcurl closed has left it already.
  struct in_set {
    uint32_t events = 0;
    bool watched = false;
    bool corked = false;
  };
  std::unordered_map<curl_socket_t, in_set> sockets;
  // The connection sockets open now, whose close the loop hears of: only their entries in
  // `sockets` are known to be current. (libcurl closes others, like its resolver's, unseen,
  // and their numbers come back for new sockets.)
  std::unordered_set<curl_socket_t> connections;
  std::vector<epoll_event> ready;
};

}  // namespace amf_application
