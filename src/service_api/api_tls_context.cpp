/*
 * Makes one server-side TLS session per call, after first asking the reloader for the current
 * credentials: a replaced set is built into a new context, while a refused set or a failed build
 * leaves the previous context in use.
 */
#include "service_api/api_tls_context.h"

#include "process_frame/logger.h"

namespace service_api {

SSL* api_tls_context::new_session() {
  tls_reloader::outcome what = tls_reloader::outcome::unchanged;
  std::string reason;
  const std::shared_ptr<const tls_material> now = credentials_.current(tls_reloader::clock::now(), &what, &reason);
  if (what == tls_reloader::outcome::replaced) {
    std::string error;
    std::shared_ptr<SSL_CTX> fresh = make_server_context(*now, &error);
    if (fresh) {
      // SSL_new takes its own reference on the context, so dropping the old one here leaves
      // sessions made from it working.
      context_ = std::move(fresh);
      Logger::plugin_server().info("API TLS credentials read again: new connections use them");
    } else {
      Logger::plugin_server().error("API TLS credentials not replaced, the old ones stay in use: %s", error.c_str());
    }
  } else if (what == tls_reloader::outcome::refused) {
    Logger::plugin_server().error("API TLS credentials not replaced, the old ones stay in use: %s", reason.c_str());
  }
  SSL* session = SSL_new(context_.get());
  if (session == nullptr) {
    Logger::plugin_server().error("Cannot make a TLS session for an API connection: %s",
                                  openssl_error_text("out of memory").c_str());
  }
  return session;
}

}  // namespace service_api
