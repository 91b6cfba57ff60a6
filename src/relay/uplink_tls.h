#pragma once
// The uplink's TLS (PLUGIN.UPLINK.TLS): every exchange goes over https, the AMF's certificate
// checked against the configured CA (and its address against the certificate's names), with
// the relay's client certificate when one is configured. The credentials are handed to libcurl
// from memory, read again when their files change (see tls_reloader), so that new connections
// take replaced certificates without a restart; kept connections go on with the old ones.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "utils/tls_credentials.h"

namespace amf_application {

// How often the credential files are looked at, at most.
constexpr std::chrono::seconds uplink_tls_reload_interval{5};

// TLS sessions are shared by every transfer (of any thread) through one libcurl share, so that
// a new connection to an AMF resumes a session instead of a full handshake: the synchronous
// engine opens one connection per message.
class uplink_tls {
 public:
  explicit uplink_tls(tls_reloader& credentials);
  ~uplink_tls();
  uplink_tls(const uplink_tls&) = delete;
  uplink_tls& operator=(const uplink_tls&) = delete;

  // Any thread: the TLS options of one transfer, with the credentials now in force.
  void apply(CURL* easy) const;

 private:
  static void lock_share(CURL*, curl_lock_data, curl_lock_access, void* self);
  static void unlock_share(CURL*, curl_lock_data, void* self);

  tls_reloader& credentials_;
  CURLSH* sessions_ = nullptr;  // none when libcurl could not make it: full handshakes then
  // libcurl's lock of the share: taken and released in separate calls of libcurl's, so a plain
  // mutex (it guards no field of this class, only libcurl's session cache).
  std::mutex share_mutex_;
};

}  // namespace amf_application
