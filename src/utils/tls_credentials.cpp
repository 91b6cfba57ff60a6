/*
 * Loads PEM files into memory as one checked set, builds an OpenSSL server context from such a
 * set, and swaps in a fresh set when the files change. tls_reloader::current() compares file
 * stamps first and calls load_tls_material only on a difference. make_server_context parses the
 * text again, since a set carries PEM and no OpenSSL objects. OpenSSL's error queue is emptied
 * along the failure paths, so that old errors do not surface in later messages.
 */
#include "utils/tls_credentials.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

struct bio_free {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct x509_free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// The BIO reads `text` in place and copies nothing, so the string must outlive it; both users keep
// the BIO local to a call that holds the string by reference.
bio_ptr memory_bio(const std::string& text) {
  return bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The whole file into `text`; "" when read, else why not.
std::string read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path + ": " + std::strerror(errno);
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return "cannot read " + path;
  text = whole.str();
  return "";
}

// Every certificate in `pem`, in order; none when one does not parse.
std::vector<x509_ptr> certificates_of(const std::string& pem) {
  std::vector<x509_ptr> found;
  bio_ptr bio = memory_bio(pem);
  while (bio) {
    X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (next == nullptr) break;
    found.emplace_back(next);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return found;
}

pkey_ptr key_of(const std::string& pem) {
  bio_ptr bio = memory_bio(pem);
  return pkey_ptr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

std::string openssl_error_text(const char* otherwise) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return otherwise;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string load_tls_material(const tls_files& files, tls_material& material) {
  // Everything is gathered here and moved out at the end, so a failure at any file leaves the
  // caller's set as it was.
  tls_material read;
  if (!files.certificate.empty()) {
    std::string failed = read_file(files.certificate, read.certificate_pem);
    if (!failed.empty()) return failed;
    if (certificates_of(read.certificate_pem).empty()) return files.certificate + " holds no PEM certificate";
  }
  if (!files.private_key.empty()) {
    std::string failed = read_file(files.private_key, read.private_key_pem);
    if (!failed.empty()) return failed;
    pkey_ptr key = key_of(read.private_key_pem);
    if (!key) return files.private_key + " holds no PEM private key (" + openssl_error_text("unreadable") + ")";
    if (!read.certificate_pem.empty()) {
      // front() exists, as this text already yielded at least one certificate above.
      const std::vector<x509_ptr> chain = certificates_of(read.certificate_pem);
      if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
        ERR_clear_error();
        return "the private key " + files.private_key + " does not match the certificate " + files.certificate;
      }
    }
  }
  if (!files.ca.empty()) {
    std::string failed = read_file(files.ca, read.ca_pem);
    if (!failed.empty()) return failed;
    if (certificates_of(read.ca_pem).empty()) return files.ca + " holds no PEM certificate";
  }
  material = std::move(read);
  return "";
}

// Mode 0640 & 0044 leaves 0040, so true; 0600 leaves 0. A failed stat gives false.
bool readable_by_others(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// `error` must not be null, since each refusal writes through it. Every early return frees the
// context through its deleter.
std::shared_ptr<SSL_CTX> make_server_context(const tls_material& material, std::string* error) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  auto refuse = [error](const char* step) {
    *error = std::string(step) + ": " + openssl_error_text("refused");
    return nullptr;
  };
  if (!context) return refuse("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Partial writes and a moving buffer: the HTTP library writes from its queue as room comes.
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::vector<x509_ptr> chain = certificates_of(material.certificate_pem);
  // certificates_of emptied the error queue, so this refusal reads "certificate: refused".
  if (chain.empty()) return refuse("certificate");
  if (SSL_CTX_use_certificate(context.get(), chain.front().get()) != 1) return refuse("certificate");
  // Starts at 1, as the leaf went in above with a reference of its own. An added chain certificate
  // is taken over without one, so it is released only after success; on failure `chain` still
  // frees it.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add_extra_chain_cert(context.get(), chain[i].get()) != 1) return refuse("certificate chain");
    chain[i].release();  // the context owns it now
  }
  pkey_ptr key = key_of(material.private_key_pem);
  if (!key || SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) return refuse("private key");
  if (SSL_CTX_check_private_key(context.get()) != 1) return refuse("private key");
  if (!material.ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const x509_ptr& ca : certificates_of(material.ca_pem)) {
      if (X509_STORE_add_cert(store, ca.get()) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return refuse("client CA");
      }
      // A copy, because the subject name belongs to a certificate that is freed after the loop,
      // while the context takes over the list and keeps it.
      if (names != nullptr) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
    }
    SSL_CTX_set_client_CA_list(context.get(), names);
    // A client that resumes a session is not asked for its certificate again; OpenSSL refuses
    // to resume a checked session without a context it was checked in.
    static const unsigned char session_context[] = "plugin api";
    SSL_CTX_set_session_id_context(context.get(), session_context, sizeof session_context - 1);
    // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
    // fails its handshake.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

bool tls_reloader::file_stamp::operator==(const file_stamp& other) const {
  return present == other.present && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec && size == other.size && inode == other.inode;
}

tls_reloader::tls_reloader(tls_files files, tls_material first, std::chrono::milliseconds interval)
    : files_(std::move(files)), interval_(interval) {
  mutex_lock lock(mutex_);
  in_force_ = std::make_shared<const tls_material>(std::move(first));
  seen_ = stamps();
  looked_at_ = clock::now();
}

// One stamp per file in a fixed order, so that two vectors compare place by place. A file unnamed
// or missing keeps the default stamp, so its appearing or vanishing shows as a change.
std::vector<tls_reloader::file_stamp> tls_reloader::stamps() const {
  std::vector<file_stamp> found;
  for (const std::string* path : {&files_.certificate, &files_.private_key, &files_.ca}) {
    file_stamp stamp;
    struct stat status {};
    if (!path->empty() && stat(path->c_str(), &status) == 0) {
      stamp.present = true;
      stamp.modified = status.st_mtim;
      stamp.size = status.st_size;
      stamp.inode = status.st_ino;
    }
    found.push_back(stamp);
  }
  return found;
}

std::shared_ptr<const tls_material> tls_reloader::current(clock::time_point now, outcome* what, std::string* reason) {
  mutex_lock lock(mutex_);
  if (what != nullptr) *what = outcome::unchanged;
  // With an interval of 1000 ms, a call 999 ms after the last look returns without touching the
  // files; one at 1000 ms looks.
  if (now - looked_at_ < interval_) return in_force_;
  looked_at_ = now;
  std::vector<file_stamp> now_seen = stamps();
  if (now_seen == seen_) return in_force_;
  // These stamps were taken before the read: a file that changes while being read differs from
  // them at the next look and is read again.
  seen_ = std::move(now_seen);
  tls_material fresh;
  const std::string failed = load_tls_material(files_, fresh);
  if (!failed.empty()) {
    if (what != nullptr) *what = outcome::refused;
    if (reason != nullptr) *reason = failed;
    return in_force_;
  }
  // A new object, not a change to the old one: callers still holding the earlier set keep it
  // whole.
  in_force_ = std::make_shared<const tls_material>(std::move(fresh));
  if (what != nullptr) *what = outcome::replaced;
  return in_force_;
}
