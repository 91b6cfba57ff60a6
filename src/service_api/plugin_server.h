#pragma once
// The HTTP server that the AMF instances call: endpoint, router and API implementation.

#include <cstddef>
#include <memory>
#include <vector>

#include <pistache/endpoint.h>
#include <pistache/router.h>

namespace org::openapitools::server::api {
class PluginApiImpl;
}

// Installs sigHandler for every listed signal (SIGQUIT, SIGINT, SIGTERM, SIGHUP).
void setUpUnixSignals(std::vector<int> signals);
// Wakes the main thread, which flushes and ends the process with status 0.
void sigHandler(int signal);

class PLUGINApiServer {
 public:
  explicit PLUGINApiServer(Pistache::Address address);
  void init(size_t threads = 2);
  void start();  // blocks while serving
  void shutdown();

 private:
  std::shared_ptr<Pistache::Http::Endpoint> http_endpoint;
  std::shared_ptr<Pistache::Rest::Router> router;
  std::shared_ptr<org::openapitools::server::api::PluginApiImpl> api_impl;
};
