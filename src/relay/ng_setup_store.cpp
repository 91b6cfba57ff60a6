/*
 * Keeps a byte copy of the latest request per association in a map under one mutex. `keep`
 * replaces an earlier entry, and `find` and `all` return copies, so callers can use them after the
 * lock is released.
 */
#include "relay/ng_setup_store.h"

namespace amf_application {

void ng_setup_store::keep(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size) {
  mutex_lock lock(mutex);
  requests[assoc] = stored_ng_setup{assoc, stream, std::vector<uint8_t>(bytes, bytes + size)};
}

void ng_setup_store::forget(uint32_t assoc) {
  mutex_lock lock(mutex);
  requests.erase(assoc);
}

std::optional<stored_ng_setup> ng_setup_store::find(uint32_t assoc) {
  mutex_lock lock(mutex);
  auto at = requests.find(assoc);
  if (at == requests.end()) return std::nullopt;
  return at->second;
}

std::vector<stored_ng_setup> ng_setup_store::all() {
  mutex_lock lock(mutex);
  std::vector<stored_ng_setup> out;
  out.reserve(requests.size());
  for (const auto& entry : requests) out.push_back(entry.second);
  return out;
}

}  // namespace amf_application
