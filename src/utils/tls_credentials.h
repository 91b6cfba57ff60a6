#pragma once
// TLS credentials read from PEM files and checked before use: a certificate (with its chain),
// its private key, and the certificates of a CA that peers are checked against. Each part is
// optional as its user needs. Held as text, so that whoever uses them (the service API's
// server context, libcurl's in-memory options) needs nothing from the files afterwards.

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

struct tls_files {
  std::string certificate;  // PEM, leaf first, then its chain; empty: none
  std::string private_key;  // PEM; with a certificate only
  std::string ca;           // PEM, one or more CA certificates; empty: none
};

struct tls_material {
  std::string certificate_pem;
  std::string private_key_pem;
  std::string ca_pem;
};

// Reads and checks every file named: each readable, the certificate and CA parse as
// certificates, the key as a private key, and the key belongs to the certificate. "" when
// usable (then `material` holds them), else what is wrong, naming the file.
std::string load_tls_material(const tls_files& files, tls_material& material);

// The private key file may be read by its group or by others (a warning at start).
bool readable_by_others(const std::string& path);

// An SSL server context over `material` (TLS 1.2 and later). With a CA, a client certificate
// is required and checked against it. Null, with `error` set, when OpenSSL refuses a part.
std::shared_ptr<SSL_CTX> make_server_context(const tls_material& material, std::string* error);

// The text of OpenSSL's oldest queued error, or `otherwise`; empties the queue.
std::string openssl_error_text(const char* otherwise);

// The credentials now in force, read again when one of the files changes (modification time,
// size or inode, so a file moved into place counts), looked at no more often than `interval`.
// A set that is not usable is refused and the one in force kept; it is not read again until a
// file changes once more. Any thread.
class tls_reloader {
 public:
  using clock = std::chrono::steady_clock;
  enum class outcome { unchanged, replaced, refused };

  tls_reloader(tls_files files, tls_material first, std::chrono::milliseconds interval);

  // The set in force at `now` (after looking at the files when due); *what says what the look
  // found, and *reason why a changed set was refused.
  std::shared_ptr<const tls_material> current(clock::time_point now, outcome* what = nullptr,
                                              std::string* reason = nullptr) LOCKS_EXCLUDED(mutex_);
  const tls_files& files() const { return files_; }

 private:
  struct file_stamp {
    bool present = false;
    struct timespec modified {};
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const file_stamp& other) const;
  };
  std::vector<file_stamp> stamps() const;

  const tls_files files_;
  const std::chrono::milliseconds interval_;
  annotated_mutex mutex_;
  std::shared_ptr<const tls_material> in_force_ GUARDED_BY(mutex_);
  std::vector<file_stamp> seen_ GUARDED_BY(mutex_);
  clock::time_point looked_at_ GUARDED_BY(mutex_);
};
