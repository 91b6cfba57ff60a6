#include "service_api/plugin_server.h"

void setUpUnixSignals(std::vector<int>) {}
void sigHandler(int) {}

PLUGINApiServer::PLUGINApiServer(Pistache::Address address)
    : http_endpoint(std::make_shared<Pistache::Http::Endpoint>(address)),
      router(std::make_shared<Pistache::Rest::Router>()) {}
void PLUGINApiServer::init(size_t) {}
void PLUGINApiServer::start() {}
void PLUGINApiServer::shutdown() {}
