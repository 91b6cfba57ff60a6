#pragma once
// The HTTP server that the AMF instances call: endpoint, router and API implementation.
// A copy shares the three with the object it was made from, so both drive the same server.

#include <cstddef>
#include <memory>
#include <vector>

#include <pistache/net.h>
#include <pistache/router.h>

#include "service_api/api_listener.h"
#include "service_api/api_objects.h"

namespace org::openapitools::server::api {
class PluginApiImpl;
}

// Limits on a whole request (request line, headers and body) and on a whole answer.
constexpr size_t plugin_max_request_size = 32768;
constexpr size_t plugin_max_response_size = 32768;

class PLUGINApiServer {
 public:
  PLUGINApiServer(Pistache::Address address, const plugin_api_objects& objects);

  // Sets up the endpoint (with the connection limits of the objects) and the routes, and binds and listens on the address: throws
  // std::runtime_error with the system's text when it cannot, so that the caller stops before
  // the serving thread exists.
  void init(size_t threads = 2);

  // Blocks while serving; true once shut down, false (after logging) when the endpoint could
  // not bind or serve. The relay's main then ends the process: a relay without its API must
  // not run on.
  bool start();

  void shutdown();

  // The port the server listens on (after init).
  uint16_t port() const;

 private:
  std::shared_ptr<service_api::api_listener> http_endpoint;
  std::shared_ptr<Pistache::Rest::Router> router;
  std::shared_ptr<org::openapitools::server::api::PluginApiImpl> api_impl;
  Pistache::Address address;  // for the error lines
  config::api_cfg_s limits;
};
