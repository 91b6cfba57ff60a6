// pistache_baseline: the floor for the downlink row of the benchmark. The same HTTP stack and
// settings as the relay's API (two workers, ReuseAddr, 32 KiB limits, a router with the same
// PUT route), but the handler does nothing and answers 200. Whatever the relay does beyond
// this (parsing, decoding, the SCTP send, logging) shows up as the gap between the two.
// Like the relay it keeps its connections: the library alone answers "Connection: Close" to a
// request without a Connection header, and a client that obeys (wrk does) then reconnects for
// every PUT, which would measure connection set-up rather than the route.
//
//   pistache_baseline ADDRESS PORT      serves until SIGTERM or SIGINT, then exits 0

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <pistache/endpoint.h>
#include <pistache/router.h>

namespace {

constexpr int worker_threads = 2;
constexpr size_t max_message_size = 32768;

// The relay's rule: only "Connection: close", or HTTP/1.0 without "Connection: keep-alive",
// ends the connection.
void answer_ok(const Pistache::Rest::Request& request, Pistache::Http::ResponseWriter response) {
  using Pistache::Http::ConnectionControl;
  const auto asked = request.headers().tryGet<Pistache::Http::Header::Connection>();
  const bool closes = (asked && asked->control() == ConnectionControl::Close) ||
                      (request.version() == Pistache::Http::Version::Http10 &&
                       !(asked && asked->control() == ConnectionControl::KeepAlive));
  auto& headers = response.headers();
  if (headers.has<Pistache::Http::Header::Connection>()) headers.remove<Pistache::Http::Header::Connection>();
  headers.add<Pistache::Http::Header::Connection>(closes ? ConnectionControl::Close : ConnectionControl::KeepAlive);
  response.send(Pistache::Http::Code::Ok);
}

bool parse_port(const char* text, uint16_t& port) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  if (argc != 3 || !parse_port(argv[2], port)) {
    std::fprintf(stderr, "usage: pistache_baseline ADDRESS PORT\n");
    return 1;
  }

  // Taken by sigwait on the main thread; blocked before the workers exist so they inherit it.
  sigset_t ending_signals;
  sigemptyset(&ending_signals);
  sigaddset(&ending_signals, SIGTERM);
  sigaddset(&ending_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    Pistache::Address address(argv[1], Pistache::Port(port));
    Pistache::Http::Endpoint endpoint(address);
    Pistache::Rest::Router router;
    Pistache::Rest::Routes::Put(router, "/nplugin-dr/v1/:assoid/:stream", Pistache::Rest::Routes::bind(&answer_ok));

    endpoint.init(Pistache::Http::Endpoint::options()
                      .threads(worker_threads)
                      .flags(Pistache::Tcp::Options::ReuseAddr)
                      .maxRequestSize(max_message_size)
                      .maxResponseSize(max_message_size));
    endpoint.setHandler(router.handler());
    endpoint.serveThreaded();
    std::printf("listening %s:%u\n", argv[1], static_cast<unsigned>(port));
    std::fflush(stdout);

    int received_signal = 0;
    sigwait(&ending_signals, &received_signal);
    endpoint.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pistache_baseline: %s\n", e.what());
    return 1;
  }
  return 0;
}
