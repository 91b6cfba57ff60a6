/*
 * Takes an uplink path apart into association and stream ids, and sends hex text to the relay
 * under such ids as one blocking libcurl PUT. The ids stay decimal text, so what uplink_path_ids
 * cuts out can go straight into downlink_url. Each send creates and frees its own handle, and
 * failures come back in the result's error.
 */
#include "downlink_sender.h"

#include <curl/curl.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace amf_sim {

namespace {

// The cap is on digits, not on value: 4294967295 passes, and so does 9999999999.
bool is_decimal(const std::string& text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

size_t collect(char* data, size_t size, size_t count, void* destination) {
  static_cast<std::string*>(destination)->append(data, size * count);
  return size * count;
}

}  // namespace

// The outputs may be overwritten even when the result is false. After the prefix, 5/1 gives 5 and
// 1, while 5/1/2 gives the stream 1/2, whose slash fails the digit check.
bool uplink_path_ids(const std::string& path, std::string& assoc_id, std::string& stream) {
  const std::size_t prefix_length = std::strlen(uplink_path_prefix);
  if (path.compare(0, prefix_length, uplink_path_prefix) != 0) return false;
  const std::string rest = path.substr(prefix_length);
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  assoc_id = rest.substr(0, slash);
  stream = rest.substr(slash + 1);
  return is_decimal(assoc_id) && is_decimal(stream);
}

std::string downlink_url(const std::string& relay, const std::string& assoc_id, const std::string& stream,
                         bool https) {
  return (https ? "https://" : "http://") + relay + downlink_path_prefix + assoc_id + "/" + stream;
}

downlink_result send_downlink(const std::string& relay, const std::string& assoc_id, const std::string& stream,
                              const std::string& hex_text, const std::string& from_address,
                              const client_tls_files& tls) {
  downlink_result result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = "cannot create a transfer handle";
    return result;
  }
  nlohmann::json message;
  message["n2_data"] = hex_text;
  const std::string body = message.dump();
  const std::string url = downlink_url(relay, assoc_id, stream, tls.enabled());

  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  // A header without a value removes the Expect: 100-continue that libcurl may add itself, which
  // would hold the body back.
  headers = curl_slist_append(headers, "Expect:");
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // POSTFIELDS makes the transfer a POST with a body; this replaces only the method word.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, downlink_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  // libcurl keeps a pointer to these bytes instead of a copy, so body must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // The host! prefix makes libcurl take the value as an address or host name, not an interface
  // name.
  const std::string interface = "host!" + from_address;
  if (!from_address.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());

  if (tls.enabled()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, tls.ca.c_str());
    if (!tls.certificate.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, tls.certificate.c_str());
    if (!tls.private_key.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, tls.private_key.c_str());
  }
  if (curl_easy_perform(curl) != CURLE_OK) result.error = error_text;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace amf_sim
