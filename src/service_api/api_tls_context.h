#pragma once
// The service API's TLS server context (PLUGIN.API.TLS), made again from the credential files
// when they change (tls_reloader): each new connection takes the context in force when it is
// accepted, connections already open keep theirs. Listener thread only.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "utils/tls_credentials.h"

namespace service_api {

// How often the credential files are looked at, at most (on an accept, never on a timer).
constexpr std::chrono::seconds api_tls_reload_interval{5};

class api_tls_context {
 public:
  // `first` is the context made from the credentials `credentials` starts with.
  api_tls_context(tls_reloader& credentials, std::shared_ptr<SSL_CTX> first)
      : credentials_(credentials), context_(std::move(first)) {}

  // A server-side TLS session for a new connection (null, logged, when OpenSSL has no memory).
  SSL* new_session();

 private:
  tls_reloader& credentials_;
  std::shared_ptr<SSL_CTX> context_;
};

}  // namespace service_api
