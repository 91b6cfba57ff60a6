#pragma once
// TLS for the AMF simulator: its server's context (with "h2" by ALPN when it speaks HTTP/2,
// and a required client certificate when a client CA is given), and the files its downlink
// client shows the relay's API.

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace amf_sim {

struct server_tls_files {
  std::string certificate;
  std::string private_key;
  std::string client_ca;  // empty: no client certificate asked for
};

// Null, with `error` set, when a file cannot be used.
std::shared_ptr<SSL_CTX> make_server_tls(const server_tls_files& files, bool http2, std::string* error);

// What the downlink client checks the relay's API with, and shows it; an empty `ca`: cleartext.
struct client_tls_files {
  std::string ca;
  std::string certificate;
  std::string private_key;
  bool enabled() const { return !ca.empty(); }
};

}  // namespace amf_sim
