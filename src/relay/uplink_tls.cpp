/*
 * Sets up TLS on a libcurl transfer from credentials held in memory. Each apply asks the reloader
 * for the current set, logs a replacement or a refusal, then copies the PEM texts into the handle
 * and turns on the checks of the AMF's certificate. The constructor makes one share for TLS
 * sessions, which apply attaches to the handle and libcurl locks through the two static callbacks.
 * The object must therefore outlive the transfers that use it.
 */
#include "relay/uplink_tls.h"

#include <string>

#include "process_frame/logger.h"
#include "relay/uplink_exchange.h"

namespace amf_application {

namespace {

void set_blob(CURL* easy, CURLoption option, const std::string& pem) {
  struct curl_blob blob {};
  blob.data = const_cast<char*>(pem.data());
  blob.len = pem.size();
  blob.flags = CURL_BLOB_COPY;  // the transfer may outlive the set in force now
  curl_easy_setopt(easy, option, &blob);
}

}  // namespace

uplink_tls::uplink_tls(tls_reloader& credentials) : credentials_(credentials) {
  init_curl_once();
  sessions_ = curl_share_init();
  if (sessions_ == nullptr) {
    Logger::plugin_sbi().warn("Cannot share TLS sessions between uplink transfers: every connection makes a full handshake");
    return;
  }
  // Transfers on different threads use the share, so these callbacks must be in place before the
  // first is attached; the user data leads them to this object's mutex.
  curl_share_setopt(sessions_, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(sessions_, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(sessions_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(sessions_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

uplink_tls::~uplink_tls() {
  if (sessions_ != nullptr) curl_share_cleanup(sessions_);
}

void uplink_tls::lock_share(CURL*, curl_lock_data, curl_lock_access, void* self) {
  static_cast<uplink_tls*>(self)->share_mutex_.lock();
}

void uplink_tls::unlock_share(CURL*, curl_lock_data, void* self) {
  static_cast<uplink_tls*>(self)->share_mutex_.unlock();
}

void uplink_tls::apply(CURL* easy) const {
  tls_reloader::outcome what = tls_reloader::outcome::unchanged;
  std::string reason;
  // Holding the shared pointer keeps this set alive until its texts are copied, even if another
  // thread replaces it meanwhile.
  const std::shared_ptr<const tls_material> now = credentials_.current(tls_reloader::clock::now(), &what, &reason);
  if (what == tls_reloader::outcome::replaced) {
    Logger::plugin_sbi().info("Uplink TLS credentials read again: new connections to the AMFs use them");
  } else if (what == tls_reloader::outcome::refused) {
    Logger::plugin_sbi().error("Uplink TLS credentials not replaced, the old ones stay in use: %s", reason.c_str());
  }
  set_blob(easy, CURLOPT_CAINFO_BLOB, now->ca_pem);
  // Only the configured CA: not the system's bundle too, which libcurl would otherwise read
  // (and parse, some hundred certificates) for every new connection.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (!now->certificate_pem.empty()) {
    set_blob(easy, CURLOPT_SSLCERT_BLOB, now->certificate_pem);
    set_blob(easy, CURLOPT_SSLKEY_BLOB, now->private_key_pem);
  }
  // 1 checks the chain against the CA, and 2 that the certificate names the URL's host.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (sessions_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, sessions_);
}

}  // namespace amf_application
