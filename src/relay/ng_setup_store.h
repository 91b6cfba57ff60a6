#pragma once
// The last NGSetupRequest of each association, kept so that an AMF that joins the pool, or
// comes back up, can be told about every gNB: the relay replays the requests to it.
//
// Any thread; one mutex guards the store. One request per association at most.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace amf_application {

struct stored_ng_setup {
  uint32_t assoc = 0;
  uint16_t stream = 0;          // the stream it came on
  std::vector<uint8_t> bytes;   // the NGAP message
};

class ng_setup_store {
 public:
  void keep(uint32_t assoc, uint16_t stream, const uint8_t* bytes, std::size_t size);
  void forget(uint32_t assoc);
  // The stored request of `assoc`, if any.
  std::optional<stored_ng_setup> find(uint32_t assoc);
  // A copy of every stored request, by association.
  std::vector<stored_ng_setup> all();

 private:
  annotated_mutex mutex;
  std::map<uint32_t, stored_ng_setup> requests GUARDED_BY(mutex);
};

}  // namespace amf_application
