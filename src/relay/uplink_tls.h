#pragma once
// The uplink's TLS (PLUGIN.UPLINK.TLS): every exchange goes over https, the AMF's certificate
// checked against the configured CA (and its address against the certificate's names), with
// the relay's client certificate when one is configured. The credentials are handed to libcurl
// from memory, read again when their files change (see tls_reloader), so that new connections
// take replaced certificates without a restart; kept connections go on with the old ones.

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "utils/tls_credentials.h"

namespace amf_application {

// How often the credential files are looked at, at most.
constexpr std::chrono::seconds uplink_tls_reload_interval{5};

class uplink_tls {
 public:
  explicit uplink_tls(tls_reloader& credentials) : credentials_(credentials) {}

  // Any thread: the TLS options of one transfer, with the credentials now in force.
  void apply(CURL* easy) const;

 private:
  tls_reloader& credentials_;
};

}  // namespace amf_application
