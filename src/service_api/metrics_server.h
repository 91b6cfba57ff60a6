#pragma once
// The opt-in metrics and health listener (group PLUGIN.METRICS), apart from the AMF-facing API:
//   GET /metrics  the relay's counters in the Prometheus text format;
//   GET /healthz  200 "ok" when the N2 server listens, the API listens and the AMF list is
//                 not empty, else 503 with a one-line reason.
// It runs its own endpoint with one worker thread; scrapes never touch the message path's
// locks except for two short reads (the association and AMF list sizes).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <pistache/endpoint.h>
#include <pistache/router.h>

// What the health answer and the level gauges are made of, given by the composition root.
struct metrics_probes {
  std::function<bool()> n2_listening;
  std::function<bool()> api_listening;
  std::function<int64_t()> amf_list_size;
  std::function<int64_t()> associations_up;
};

struct health_verdict {
  bool healthy;
  std::string reason;  // "ok", or every failing check joined by "; "
};
health_verdict judge_health(bool n2_listening, bool api_listening, int64_t amf_list_size);

// Whether something accepts TCP connections on host:port (waits at most `timeout_ms`).
bool tcp_port_accepts(const std::string& host, uint16_t port, int timeout_ms);

class metrics_server {
 public:
  metrics_server(Pistache::Address address, metrics_probes probes);
  ~metrics_server();

  // Binds and serves on a thread of its own; throws std::runtime_error with the reason when
  // the address cannot be served.
  void start();
  void shutdown();

 private:
  void serve_metrics(const Pistache::Rest::Request&, Pistache::Http::ResponseWriter response);
  void serve_health(const Pistache::Rest::Request&, Pistache::Http::ResponseWriter response);

  Pistache::Address address_;
  metrics_probes probes_;
  std::shared_ptr<Pistache::Http::Endpoint> endpoint_;
  Pistache::Rest::Router router_;
  bool started_ = false;
};
