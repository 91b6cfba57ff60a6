/*
 * Carries one blocking HTTP request to a chosen peer instance and returns its status and body, or
 * an error text. The constructor fills the peer table and nothing here changes it later, so
 * exchange searches it without a lock; the idle curl handles of a peer are shared between threads
 * and need its mutex. A call borrows a handle or makes one, runs the transfer with the mutex
 * released, records whether the peer answered, then returns or frees the handle.
 */
#include "service_api/cluster_peers.h"

#include <curl/curl.h>

#include <utility>

#include "process_frame/logger.h"
#include "utils/ip_address.h"

namespace {

// Handles kept idle per peer, each holding its connection open: the HTTP workers and the
// control thread of the peer.
constexpr std::size_t idle_handles_kept = 4;

// libcurl may call this several times per response, hence the append; returning anything but the
// full byte count would abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

struct cluster_peers::peer {
  std::string base_url;  // "http://host:port"
  annotated_mutex mutex;
  std::vector<CURL*> idle GUARDED_BY(mutex);
  // Frees only the handles at rest here, not one an exchange has borrowed, so no exchange may
  // still be running.
  ~peer() {
    mutex_lock lock(mutex);
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }
};

cluster_peers::cluster_peers(const config::cluster_cfg_s& cluster, cluster_counters& counts,
                             std::chrono::milliseconds time_out)
    : own(cluster.instance), time_out(time_out), counted(counts) {
  for (const config::cluster_peer_s& configured : cluster.peers) {
    auto entry = std::make_unique<peer>();
    const auto address = IpAddress::parse(configured.host);
    entry->base_url = "http://" + (address ? address->url_host() : configured.host) + ":" +
                      std::to_string(configured.port);
    peers.emplace(configured.instance, std::move(entry));
    // Creates the gauge that exchange later reads with at(), which would throw for an instance
    // without one.
    counted.peer_reachable[configured.instance].set(0);
  }
}

cluster_peers::~cluster_peers() = default;

std::vector<uint32_t> cluster_peers::instances() const {
  std::vector<uint32_t> all;
  for (const auto& entry : peers) all.push_back(entry.first);
  return all;
}

peer_answer cluster_peers::exchange(uint32_t instance, const std::string& method, const std::string& path,
                                    const std::string& body) {
  peer_answer answer;
  auto found = peers.find(instance);
  if (found == peers.end()) {
    answer.error = "no peer instance " + std::to_string(instance);
    return answer;
  }
  peer& target = *found->second;
  CURL* handle = nullptr;
  {
    mutex_lock lock(target.mutex);
    if (!target.idle.empty()) {
      handle = target.idle.back();
      target.idle.pop_back();
    }
  }
  if (handle == nullptr) handle = curl_easy_init();
  if (handle == nullptr) {
    answer.error = "curl_easy_init failed";
    return answer;
  }
  const std::string url = target.base_url + path;
  const std::string marker = std::string(cluster_forwarded_header) + ": " + std::to_string(own);
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, marker.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    // curl keeps this pointer without copying, so the body must outlive the transfer; the explicit
    // size keeps zero bytes from cutting it short.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(time_out.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(time_out.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode result = curl_easy_perform(handle);
  curl_slist_free_all(headers);
  // The handle outlives this call, so it must not keep a pointer to the freed list.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  // An HTTP error status such as 503 also lands here, since only transfer failures give another
  // code.
  if (result == CURLE_OK) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(result);
    answer.body.clear();
  }
  counted.peer_reachable.at(instance).set(answer.answered() ? 1 : 0);
  {
    mutex_lock lock(target.mutex);
    // With five calls finishing together, four handles are kept and the fifth is freed below,
    // outside the lock.
    if (target.idle.size() < idle_handles_kept) {
      target.idle.push_back(handle);
      handle = nullptr;
    }
  }
  if (handle != nullptr) curl_easy_cleanup(handle);
  return answer;
}
