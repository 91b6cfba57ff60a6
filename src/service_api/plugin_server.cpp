#include "service_api/plugin_server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "process_frame/exit_control.h"
#include "process_frame/logger.h"
#include "process_frame/startup_report.h"
#include "service_api/api/PluginApiImpl.h"

void setUpUnixSignals(std::vector<int> signals) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : signals) sigaddset(&blocked, signal);

  struct sigaction action {};
  action.sa_handler = sigHandler;
  action.sa_mask = blocked;
  action.sa_flags = 0;
  for (int signal : signals) sigaction(signal, &action, nullptr);
}

void sigHandler(int signal) { exit_control::request_exit_from_signal(signal); }

namespace {

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + ":" + std::to_string(error_number);
}

// Binds and listens on a socket of our own the way the endpoint will (SO_REUSEADDR), then
// closes it: an address in use or not on this host is found before serving starts.
void check_address_can_be_served(const Pistache::Address& address) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const std::string port = address.port().toString();
  const int lookup = getaddrinfo(address.host().c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) throw std::runtime_error(std::string("getaddrinfo: ") + gai_strerror(lookup));

  int error_number = 0;
  const char* step = "socket";
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    error_number = errno;
  } else {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      step = "setsockopt";
      error_number = errno;
    } else if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      step = "bind";
      error_number = errno;
    } else if (listen(fd, 1) != 0) {
      step = "listen";
      error_number = errno;
    }
    close(fd);
  }
  freeaddrinfo(found);
  if (error_number != 0) throw std::runtime_error(std::string(step) + ": " + system_error_text(error_number));
}

}  // namespace

PLUGINApiServer::PLUGINApiServer(Pistache::Address address)
    : http_endpoint(std::make_shared<Pistache::Http::Endpoint>(address)),
      router(std::make_shared<Pistache::Rest::Router>()),
      api_impl(std::make_shared<org::openapitools::server::api::PluginApiImpl>(router)),
      address(address) {}

void PLUGINApiServer::init(size_t threads) {
  setUpUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP});

  auto options = Pistache::Http::Endpoint::options()
                     .threads(static_cast<int>(threads))
                     .flags(Pistache::Tcp::Options::ReuseAddr)
                     .maxRequestSize(plugin_max_request_size)
                     .maxResponseSize(plugin_max_response_size);
  http_endpoint->init(options);
  api_impl->init();
  check_address_can_be_served(address);
  Logger::plugin_app().debug("Initiate PLUGIN server endpoints done!\n");
}

void PLUGINApiServer::start() {
  try {
    http_endpoint->setHandler(router->handler());
    http_endpoint->serve();
  } catch (const std::exception& e) {
    Logger::plugin_app().error("Cannot serve the service API on %s:%s: %s", address.host().c_str(),
                               address.port().toString().c_str(), e.what());
    startup_stderr("cannot serve the API (HTTP) on %s:%s: %s", address.host().c_str(),
                   address.port().toString().c_str(), e.what());
    exit_control::flush_and_exit(1);
  }
}

void PLUGINApiServer::shutdown() { http_endpoint->shutdown(); }

#if defined(__SANITIZE_THREAD__)
// The HTTP library is not built with ThreadSanitizer: it hands each accepted connection to a
// worker through its own lock-free queue, which the sanitizer cannot see, so the worker's
// first use of the new descriptor looks like a race with accept().
extern "C" const char* __tsan_default_suppressions() { return "race:Pistache::Polling::Epoll::addFd\n"; }
#endif
