#pragma once
// In a cluster, the control changes one instance receives (an AMF list replacement, an AMF
// address change, a load report) are applied there and sent on to every peer, off the
// request thread: one thread per peer sends its changes in the order received, retrying a
// bounded number of times. A peer that cannot be reached is logged and counted per change;
// a change its full queue cannot take is dropped, logged and counted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service_api/cluster_peers.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

struct control_change {
  std::string method;  // "GET" (the address change) or "POST"
  std::string path;    // from the root
  std::string body;
};

class control_forwarding {
 public:
  struct limits {
    std::size_t queue = 1024;  // changes waiting per peer
    int attempts = 3;          // per change and peer
    std::chrono::milliseconds first_pause{100};  // before the second attempt, doubling
  };
  // Starts one thread per peer of `peers`, which outlives this object.
  control_forwarding(cluster_peers& peers, limits bounds);
  explicit control_forwarding(cluster_peers& peers) : control_forwarding(peers, limits{}) {}
  // Sends what is queued (each change given its attempts), then ends the threads.
  ~control_forwarding();
  control_forwarding(const control_forwarding&) = delete;
  control_forwarding& operator=(const control_forwarding&) = delete;

  // Any thread, never waits for a peer: queues `change` for every peer.
  void forward(const control_change& change);

  // Changes not yet handed to a peer or given up on (for tests and the exit).
  std::size_t pending();

 private:
  struct peer_queue {
    uint32_t instance = 0;
    annotated_mutex mutex;
    std::condition_variable_any wake;
    std::deque<control_change> waiting GUARDED_BY(mutex);
    bool busy GUARDED_BY(mutex) = false;  // a change is being sent
    bool ending GUARDED_BY(mutex) = false;
    std::thread thread;
  };
  void run(peer_queue& queue);
  bool send_with_retries(uint32_t instance, const control_change& change, bool ending);

  cluster_peers& peers;
  const limits bounds;
  std::vector<std::unique_ptr<peer_queue>> queues;
};
