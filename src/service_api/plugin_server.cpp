#include "service_api/plugin_server.h"

#include <string>

#include "process_frame/logger.h"
#include "process_frame/startup_report.h"
#include "service_api/api/PluginApiImpl.h"

PLUGINApiServer::PLUGINApiServer(Pistache::Address address, const plugin_api_objects& objects)
    : http_endpoint(std::make_shared<service_api::api_listener>(address)),
      router(std::make_shared<Pistache::Rest::Router>()),
      api_impl(std::make_shared<org::openapitools::server::api::PluginApiImpl>(router, objects)),
      address(address),
      limits(objects.limits) {
  http_endpoint->set_guard(objects.guard);
}

namespace {

// Every answer's Connection header says what the connection does next, by the rule the
// connection handling follows: a request with "Connection: close", or HTTP/1.0 without
// "Connection: keep-alive", is the last one. (The HTTP library alone says Close whenever the
// request had no Connection header, and the connection then stays open.)
void say_connection_of(const Pistache::Http::Request& request, Pistache::Http::ResponseWriter& response) {
  using Pistache::Http::ConnectionControl;
  const auto asked = request.headers().tryGet<Pistache::Http::Header::Connection>();
  const bool closes = (asked && asked->control() == ConnectionControl::Close) ||
                      (request.version() == Pistache::Http::Version::Http10 &&
                       !(asked && asked->control() == ConnectionControl::KeepAlive));
  auto& headers = response.headers();
  if (headers.has<Pistache::Http::Header::Connection>()) headers.remove<Pistache::Http::Header::Connection>();
  headers.add<Pistache::Http::Header::Connection>(closes ? ConnectionControl::Close : ConnectionControl::KeepAlive);
}

bool say_connection(Pistache::Http::Request& request, Pistache::Http::ResponseWriter& response) {
  say_connection_of(request, response);
  return true;
}

// The library's own answer to a request no route takes, with the honest Connection header.
void no_route(const Pistache::Rest::Request& request, Pistache::Http::ResponseWriter response) {
  say_connection_of(request, response);
  response.send(Pistache::Http::Code::Not_Found, "Could not find a matching route");
}

}  // namespace

void PLUGINApiServer::init(size_t threads) {
  service_api::api_limits endpoint_limits;
  endpoint_limits.idle_timeout = std::chrono::seconds(limits.idle_timeout_seconds);
  endpoint_limits.header_timeout = std::chrono::seconds(limits.header_timeout_seconds);
  endpoint_limits.max_request_size = plugin_max_request_size;
  http_endpoint->init(threads, endpoint_limits, limits.max_connections);
  router->addMiddleware(Pistache::Rest::Routes::middleware(&say_connection));
  router->addNotFoundHandler(Pistache::Rest::Routes::bind(&no_route));
  api_impl->init();
  http_endpoint->bind();
  Logger::plugin_app().debug("Initiate PLUGIN server endpoints done!\n");
}

bool PLUGINApiServer::start() {
  try {
    auto handler = router->handler();
    handler->setMaxRequestSize(plugin_max_request_size);
    handler->setMaxResponseSize(plugin_max_response_size);
    http_endpoint->set_handler(handler);
    http_endpoint->serve();
    return true;
  } catch (const std::exception& e) {
    Logger::plugin_app().error("Cannot serve the service API on %s:%s: %s", address.host().c_str(),
                               address.port().toString().c_str(), e.what());
    startup_stderr("cannot serve the API (HTTP) on %s:%s: %s", address.host().c_str(),
                   address.port().toString().c_str(), e.what());
    return false;
  }
}

void PLUGINApiServer::shutdown() { http_endpoint->shutdown(); }

uint16_t PLUGINApiServer::port() const { return http_endpoint->port(); }

#if defined(__SANITIZE_THREAD__)
// The HTTP library is not built with ThreadSanitizer: it hands each accepted connection to a
// worker through its own lock-free queue, which the sanitizer cannot see, so the worker's
// first use of the new descriptor looks like a race with accept().
extern "C" const char* __tsan_default_suppressions() { return "race:Pistache::Polling::Epoll::addFd\n"; }
#endif
