/*
 * Serves two read-only pages from a listener with a thread of its own. Nothing is cached between
 * requests: each handler calls the probes afresh. A scrape first stores two probed levels in the
 * shared counter sets, then collects those sets, appends the probed families and renders it all as
 * text. A health request copies the probes into a plain struct, which a function without side
 * effects turns into a verdict. The constructor registers the routes, start() binds and spawns the
 * thread, and shutdown() stops and joins it.
 */
#include "service_api/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "service_api/prometheus_text.h"
#include "utils/ip_address.h"
#include "process_frame/logger.h"

namespace {
constexpr int metrics_threads = 1;
constexpr size_t metrics_max_request_size = 4096;
constexpr size_t metrics_max_response_size = 1 << 20;  // room for every labelled series
}  // namespace

// Runs all the checks without stopping at the first failure. An empty list together with a wait of
// 20 s against a limit of 15 gives "AMF list empty; uplink stalled".
health_verdict judge_health(const health_inputs& inputs) {
  std::string reason;
  auto fail = [&reason](const char* what) { reason += (reason.empty() ? "" : "; ") + std::string(what); };
  if (!inputs.n2_listening) fail("N2 server not listening");
  if (!inputs.api_listening) fail("API not listening");
  if (inputs.amf_list_size <= 0) fail("AMF list empty");
  // Strictly greater: a wait of exactly stall_seconds still passes.
  if (inputs.oldest_held_seconds > inputs.stall_seconds) fail("uplink stalled");
  if (inputs.every_amf_ejected) fail("no AMF available");
  if (reason.empty()) return {true, "ok"};
  return {false, reason};
}

std::vector<counters::family> probed_families(const metrics_probes& probes) {
  // An unset probe becomes an empty list, so the per-AMF families below still appear, with their
  // header lines and no samples.
  const std::vector<amf_application::amf_ejection::amf_state> states =
      probes.amf_states ? probes.amf_states() : std::vector<amf_application::amf_ejection::amf_state>{};
  std::vector<std::pair<std::string, double>> up;
  std::vector<std::pair<std::string, double>> ejections;
  for (const auto& state : states) {
    up.emplace_back(state.amf, state.up ? 1 : 0);
    ejections.emplace_back(state.amf, static_cast<double>(state.ejections));
  }
  std::vector<std::pair<std::string, double>> overloaded;
  std::vector<std::pair<std::string, double>> unavailable;
  if (probes.pool_states) {
    for (const auto& amf : probes.pool_states()) {
      overloaded.emplace_back(amf.amf, amf.overloaded ? 1 : 0);
      unavailable.emplace_back(amf.amf, static_cast<double>(amf.unavailable));
    }
  }
  const double held = probes.uplink_held ? static_cast<double>(probes.uplink_held()) : 0;
  const double oldest = probes.oldest_held_seconds ? probes.oldest_held_seconds() : 0;
  std::vector<counters::family> out = {
      counters::family{"plugin_uplink_held", "Uplink messages read from gNBs and not yet answered or dropped.", "gauge",
                       {counters::sample{"", {}, held}}},
      counters::family{"plugin_uplink_oldest_held_seconds", "How long the oldest held uplink message has waited.",
                       "gauge", {counters::sample{"", {}, oldest}}},
      prometheus_text::per_label_family("plugin_amf_up", "1 when the AMF is not ejected, else 0.", "gauge", "amf", up),
      prometheus_text::per_label_family("plugin_amf_ejections_total", "Times the AMF was ejected since it joined the list.",
                                        "counter", "amf", ejections),
  };
  // Only the pool routing learns what the AMFs say of themselves.
  if (!probes.pool_states) return out;
  // Reached only with pool_states set; otherwise these two families are absent altogether rather
  // than present and empty.
  out.push_back(prometheus_text::per_label_family("plugin_amf_overloaded", "1 while the AMF's OverloadStart holds, else 0.",
                                                  "gauge", "amf", overloaded));
  out.push_back(prometheus_text::per_label_family("plugin_amf_unavailable_guamis",
                                                  "GUAMIs the AMF marked unavailable and serves no more.", "gauge",
                                                  "amf", unavailable));
  return out;
}

// Tries a non-blocking connect and lets poll bound the wait. No name is ever looked up, and no
// data is sent on the connection.
bool tcp_port_accepts(const std::string& host, uint16_t port, int timeout_ms) {
  // The host as the listener was given it: IPv4 or IPv6, with or without brackets.
  const std::optional<IpAddress> parsed = IpAddress::parse(host);
  if (!parsed) return false;
  // Zeroed and large enough for either family, so the fields not set below, such as the IPv6 scope
  // id, stay 0.
  struct sockaddr_storage address {};
  socklen_t address_length;
  if (parsed->is_v4()) {
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // Copied without byte swapping, so bytes() has to give the address in network order; only the
    // port goes through htons.
    std::memcpy(&v4->sin_addr, parsed->bytes(), 4);
    address_length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, parsed->bytes(), 16);
    address_length = sizeof *v6;
  }
  // Without SOCK_NONBLOCK, connect could block for the system's own time-out, well past
  // timeout_ms.
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool accepted = connect(fd, reinterpret_cast<struct sockaddr*>(&address), address_length) == 0;
  // EINPROGRESS means the handshake is still running; any other error is already a final refusal.
  if (!accepted && errno == EINPROGRESS) {
    struct pollfd ready = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // poll also wakes when the attempt fails, so a ready descriptor alone proves nothing: SO_ERROR
    // has the outcome, 0 for connected or, say, ECONNREFUSED. A time-out makes poll return 0 and
    // counts as not accepting.
    accepted = poll(&ready, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
               error == 0;
  }
  close(fd);
  return accepted;
}

std::string listen_host(const std::string& configured) {
  const std::optional<IpAddress> parsed = IpAddress::parse(configured);
  // Text that does not parse, such as a host name, passes through here unjudged; it is left to
  // whoever uses the address.
  if (!parsed || parsed->is_v4()) return configured;
  return parsed->url_host();
}

metrics_server::metrics_server(Pistache::Address address, metric_sets sets, metrics_probes probes,
                               uint32_t stall_seconds, service_api::api_limits limits, uint32_t max_connections)
    : address_(address),
      sets_(sets),
      probes_(std::move(probes)),
      stall_seconds_(stall_seconds),
      limits_(limits),
      max_connections_(max_connections),
      listener_(std::make_shared<service_api::api_listener>(address)) {
  using namespace Pistache::Rest;
  // Both routes keep a bare pointer to this object, so it must outlive the serving thread; the
  // destructor sees to that by joining.
  Routes::Get(router_, "/metrics", Routes::bind(&metrics_server::serve_metrics, this));
  Routes::Get(router_, "/healthz", Routes::bind(&metrics_server::serve_health, this));
}

// Needed even after a forgotten shutdown(): destroying a std::thread that is still joinable ends
// the process.
metrics_server::~metrics_server() { shutdown(); }

void metrics_server::start() {
  // Changes a copy, so limits_ keeps what the caller configured; only the request size differs,
  // the time-outs are passed on as given.
  service_api::api_limits limits = limits_;
  limits.max_request_size = metrics_max_request_size;
  listener_->init(metrics_threads, limits, max_connections_);
  auto handler = router_.handler();
  handler->setMaxRequestSize(metrics_max_request_size);
  handler->setMaxResponseSize(metrics_max_response_size);
  listener_->set_handler(handler);
  // Comes before the thread is created, so that the exception reaches the caller of start().
  // started_ is then still false and the destructor has nothing to join.
  listener_->bind();  // an address that cannot be served throws here
  // The thread holds its own reference to the listener and does not touch this object directly. An
  // exception leaving the thread function would end the process, hence the catch inside it.
  serving_ = std::thread([listener = listener_] {
    try {
      listener->serve();
    } catch (const std::exception& e) {
      Logger::plugin_server().error("The metrics listener stopped: %s", e.what());
    }
  });
  started_ = true;
}

void metrics_server::shutdown() {
  if (!started_) return;
  // Cleared first, so a second call, such as the destructor's after an explicit shutdown(),
  // returns at once.
  started_ = false;
  // Must precede the join: serve() blocks until the listener is told to stop, and joining first
  // would wait forever.
  listener_->shutdown();
  serving_.join();
}

void metrics_server::serve_metrics(const Pistache::Rest::Request&, Pistache::Http::ResponseWriter response) {
  // The two levels are read when scraped, from their owners, rather than kept up on the way.
  sets_.n2.sctp_associations.set(probes_.associations_up());
  sets_.relay.amf_list_size.set(probes_.amf_list_size());
  // Collected only after both gauges are set, so that the answer carries this scrape's levels and
  // not the previous one's.
  std::vector<counters::family> families = collect(sets_);
  for (counters::family& f : probed_families(probes_)) families.push_back(std::move(f));
  response.send(Pistache::Http::Code::Ok, prometheus_text::write(families),
                Pistache::Http::Mime::MediaType::fromString(prometheus_text::content_type));
}

void metrics_server::serve_health(const Pistache::Rest::Request&, Pistache::Http::ResponseWriter response) {
  health_inputs inputs;
  // The first three probes are called unchecked, and an empty std::function would throw here; the
  // two optional ones below are tested before the call.
  inputs.n2_listening = probes_.n2_listening();
  inputs.api_listening = probes_.api_listening();
  inputs.amf_list_size = probes_.amf_list_size();
  inputs.oldest_held_seconds = probes_.oldest_held_seconds ? probes_.oldest_held_seconds() : 0;
  inputs.stall_seconds = stall_seconds_;
  inputs.every_amf_ejected = probes_.every_amf_ejected && probes_.every_amf_ejected();
  const health_verdict verdict = judge_health(inputs);
  response.send(verdict.healthy ? Pistache::Http::Code::Ok : Pistache::Http::Code::Service_Unavailable,
                verdict.reason + "\n", MIME(Text, Plain));
}
