/*
 * Builds the simulator's server-side TLS context from PEM files, with optional client certificate
 * checks and ALPN for HTTP/2. Any failing step returns null and puts its name and OpenSSL's reason
 * in `error`, which must point to a string.
 */
#include "sim_tls.h"

#include <openssl/err.h>

#include <cstring>

namespace amf_sim {

namespace {

std::string openssl_text() {
  // Takes the earliest queued error and clears the rest, so that they cannot show up as the reason
  // of a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return text;
}

int choose_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in, unsigned int in_length,
              void*) {
  // ALPN's wire form, a length before each name. It is static because `out` points into it after
  // the callback returns.
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, h2, sizeof h2, in, in_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<SSL_CTX> make_server_tls(const server_tls_files& files, bool http2, std::string* error) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  auto refuse = [error](const std::string& what) {
    *error = what + ": " + openssl_text();
    return nullptr;
  };
  if (!context) return refuse("SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(context.get(), files.certificate.c_str()) != 1) {
    return refuse("certificate " + files.certificate);
  }
  // The certificate is loaded first because the key is checked against it.
  if (SSL_CTX_use_PrivateKey_file(context.get(), files.private_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    return refuse("private key " + files.private_key);
  }
  if (!files.client_ca.empty()) {
    if (SSL_CTX_load_verify_locations(context.get(), files.client_ca.c_str(), nullptr) != 1) {
      return refuse("client CA " + files.client_ca);
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    static const unsigned char session_context[] = "amf_sim";  // checked sessions may be resumed
    // With client certificates verified, OpenSSL fails a resumption when no session id context is
    // set. The length leaves out the terminating zero.
    SSL_CTX_set_session_id_context(context.get(), session_context, sizeof session_context - 1);
  }
  if (http2) SSL_CTX_set_alpn_select_cb(context.get(), choose_h2, nullptr);
  return context;
}

}  // namespace amf_sim
