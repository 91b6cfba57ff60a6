// downlink_route_server: the relay's service API natively, without SCTP, for the native
// downlink row: the relay's own server, routes and handlers (every line and answer of a PUT),
// with a downlink sender that takes each message as sent without a system call, since the
// host has no SCTP. Logs as the relay does at LOG_LEVEL (default "info"): to the console,
// flushed per line, and to ./plugin.log.
//
//   downlink_route_server ADDRESS PORT [LOG_LEVEL]   serves until SIGTERM or SIGINT, then exits 0

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "n2_transport/downlink_sender.h"
#include "process_frame/logger.h"
#include "relay/amf_registry.h"
#include "relay/relay_counters.h"
#include "service_api/api_counters.h"
#include "service_api/plugin_server.h"

namespace {

// Takes every message as handed to the transport.
class accepting_sender : public sctp::downlink_sender {
 public:
  int send_downlink(uint32_t, uint16_t, tagbstring**) override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
  const long port = argc >= 3 ? std::atol(argv[2]) : 0;
  if (argc < 3 || argc > 4 || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: downlink_route_server ADDRESS PORT [LOG_LEVEL]\n");
    return 1;
  }
  sigset_t ending_signals;
  sigemptyset(&ending_signals);
  sigaddset(&ending_signals, SIGTERM);
  sigaddset(&ending_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Logger::init("plugin", true, true);
  if (!Logger::set_least_level(argc == 4 ? argv[3] : "info")) {
    std::fprintf(stderr, "downlink_route_server: unknown log level\n");
    return 1;
  }
  api_counters api_counts;
  relay_counters relay_counts;
  accepting_sender sender;
  plugin_api_objects objects(amf_application::registry, api_counts, relay_counts);
  objects.downlink = &sender;
  try {
    PLUGINApiServer server(Pistache::Address(argv[1], Pistache::Port(static_cast<uint16_t>(port))), objects);
    server.init(2);
    std::thread serving([&server] { server.start(); });
    std::fprintf(stderr, "listening %s:%ld\n", argv[1], port);
    int received_signal = 0;
    sigwait(&ending_signals, &received_signal);
    server.shutdown();
    serving.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "downlink_route_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
