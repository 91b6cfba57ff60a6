#pragma once
// The other instances of a cluster and their APIs, reached over HTTP with libcurl on
// kept-alive connections, each request bounded in time. Every request carries the forwarded
// header, so that the peer applies it and never forwards it again.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process_frame/cluster_config.h"
#include "service_api/cluster_counters.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

// Marks a request one instance sent another.
constexpr const char* cluster_forwarded_header = "X-Plugin-Forwarded";
// The route of the shared control state, outside the API's base path /nplugin-dr/v1.
constexpr const char* cluster_state_path = "/cluster/v1/state";

struct peer_answer {
  long status = 0;      // the peer's HTTP status; 0 when it did not answer
  std::string body;
  std::string error;    // why there is no answer
  bool answered() const { return status != 0; }
};

class cluster_peers {
 public:
  // `counts` outlives the object; it gets a reachability gauge per peer here.
  cluster_peers(const config::cluster_cfg_s& cluster, cluster_counters& counts,
                std::chrono::milliseconds time_out = default_time_out);
  ~cluster_peers();
  cluster_peers(const cluster_peers&) = delete;
  cluster_peers& operator=(const cluster_peers&) = delete;

  // A peer that has not answered by then is given up on: 1 s is many times a loopback or
  // data-centre round trip, and short enough that an HTTP worker waiting on it is not lost.
  static constexpr std::chrono::milliseconds default_time_out{1000};

  uint32_t own_instance() const { return own; }
  bool knows(uint32_t instance) const { return peers.count(instance) != 0; }
  std::vector<uint32_t> instances() const;
  cluster_counters& counts() { return counted; }

  // Any thread, several at once: one request to the peer's API. `method` "GET", "PUT" or
  // "POST"; `path` from the root, e.g. "/nplugin-dr/v1/16777217/1".
  peer_answer exchange(uint32_t instance, const std::string& method, const std::string& path,
                       const std::string& body);

 private:
  struct peer;
  const uint32_t own;
  const std::chrono::milliseconds time_out;
  cluster_counters& counted;
  std::map<uint32_t, std::unique_ptr<peer>> peers;  // fixed after the constructor
};
