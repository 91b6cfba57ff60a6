#pragma once
// The opt-in metrics and health listener (group PLUGIN.METRICS), apart from the AMF-facing API:
//   GET /metrics  the relay's counters in the Prometheus text format;
//   GET /healthz  200 "ok" when the N2 server listens, the API listens, the AMF list is not
//                 empty, no held uplink message has waited too long and not every AMF is
//                 ejected, else 503 with a one-line reason.
// It runs its own listener with one worker thread, with the service API's connection cap and
// time-outs (a scraper that stalls must not hold it either); scrapes never touch the message path's
// locks except for short reads (the association list, the AMF list, the AMF ejection states
// and what the uplink holds).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thread>

#include <pistache/router.h>

#include "service_api/api_listener.h"

#include "relay/amf_ejection.h"
#include "relay/amf_table.h"
#include "service_api/metric_sets.h"
#include "utils/counter_families.h"

// What the health answer and the level gauges are made of, given by the composition root.
// The first four are always set; an unset one of the others reads as 0, none or false.
struct metrics_probes {
  std::function<bool()> n2_listening;
  std::function<bool()> api_listening;
  std::function<int64_t()> amf_list_size;
  std::function<int64_t()> associations_up;
  std::function<int64_t()> uplink_held;          // uplink messages read and not yet done with
  std::function<double()> oldest_held_seconds;   // how long the oldest of them has waited
  std::function<bool()> every_amf_ejected;       // every AMF of the list ejected, none probe-able
  std::function<std::vector<amf_application::amf_ejection::amf_state>()> amf_states;
  // ue-sticky: what the AMFs said of themselves (overload, unavailable GUAMIs), per AMF.
  std::function<std::vector<amf_application::amf_table::amf_figures>()> pool_states;
};

struct health_inputs {
  bool n2_listening = false;
  bool api_listening = false;
  int64_t amf_list_size = 0;
  double oldest_held_seconds = 0;
  double stall_seconds = 15;  // PLUGIN.UPLINK.STALL_SECONDS
  bool every_amf_ejected = false;
};

struct health_verdict {
  bool healthy;
  std::string reason;  // "ok", or every failing check joined by "; "
};
health_verdict judge_health(const health_inputs& inputs);

// The series read from the probes when scraped: plugin_uplink_held,
// plugin_uplink_oldest_held_seconds, and per AMF plugin_amf_up and plugin_amf_ejections_total.
std::vector<counters::family> probed_families(const metrics_probes& probes);

// Whether something accepts TCP connections on host:port (waits at most `timeout_ms`).
// `host` is an IPv4 or IPv6 literal, brackets allowed; false for any other text.
bool tcp_port_accepts(const std::string& host, uint16_t port, int timeout_ms);

// A listener's configured address as Pistache reads a host: an IPv6 literal in brackets (bare,
// its colons would be read as a port); any other text as it is.
std::string listen_host(const std::string& configured);

class metrics_server {
 public:
  // `sets`: the layers' counter sets (they outlive the listener). `stall_seconds`: the longest wait of a held uplink message that /healthz calls healthy.
  // `limits` and `max_connections`: as the service API's (PLUGIN.API).
  metrics_server(Pistache::Address address, metric_sets sets, metrics_probes probes, uint32_t stall_seconds = 15,
                 service_api::api_limits limits = {}, uint32_t max_connections = 256);
  ~metrics_server();

  // Binds and serves on a thread of its own; throws std::runtime_error with the reason when
  // the address cannot be served.
  void start();
  void shutdown();

 private:
  void serve_metrics(const Pistache::Rest::Request&, Pistache::Http::ResponseWriter response);
  void serve_health(const Pistache::Rest::Request&, Pistache::Http::ResponseWriter response);

  Pistache::Address address_;
  metric_sets sets_;
  metrics_probes probes_;
  uint32_t stall_seconds_;
  service_api::api_limits limits_;
  uint32_t max_connections_;
  std::shared_ptr<service_api::api_listener> listener_;
  Pistache::Rest::Router router_;
  std::thread serving_;
  bool started_ = false;
};
