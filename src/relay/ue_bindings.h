#pragma once
// Which AMF holds the context of each UE, per gNB association: RAN-UE-NGAP-ID -> AMF address,
// and AMF-UE-NGAP-ID -> AMF address keyed by association and AMF (AMFs of a pool may hand
// out the same AMF-UE-NGAP-ID). At most `limit` bindings of both kinds together are held;
// beyond that the least recently used one is dropped with a warn line.
//
// Any thread: the receiver thread and the uplink engine look bindings up, create and remove
// them; the HTTP workers learn them from downlinks and drop them on a list change. One mutex
// guards everything; it is never held across input or output.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "relay/relay_counters.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace amf_application {

class ue_bindings {
 public:
  // `series`: where the bindings are counted; outlives them.
  ue_bindings(std::size_t limit, relay_counters& series);

  // Binds, or moves, the UE of `ran_id` on `assoc` to `amf`.
  void bind_ran(uint32_t assoc, uint32_t ran_id, const std::string& amf);
  // Binds the UE of `amf_ue_id` given out by `amf` on `assoc`.
  void bind_amf_ue(uint32_t assoc, uint64_t amf_ue_id, const std::string& amf);

  // The AMF of a UE: its RAN binding first, else the AMF that gave out `amf_ue_id` on `assoc`
  // (the most recently used one should several have). None when neither is bound.
  std::optional<std::string> find(uint32_t assoc, std::optional<uint32_t> ran_id, std::optional<uint64_t> amf_ue_id);

  // The UE's context is released: drops its RAN binding and its AMF-UE-NGAP-ID binding of `amf`.
  void release(uint32_t assoc, std::optional<uint32_t> ran_id, std::optional<uint64_t> amf_ue_id,
               const std::string& amf);
  // The association has ended: drops all of its bindings. Returns how many.
  std::size_t end_association(uint32_t assoc);
  // Drops the bindings of `assoc` to `amf` (its NG Reset of the whole interface). Returns how many.
  std::size_t drop_association_amf(uint32_t assoc, const std::string& amf);
  // Drops the bindings to every AMF that `addresses` no longer holds. Returns how many.
  std::size_t keep_only_amfs(const std::vector<std::string>& addresses);

  struct figures {
    std::size_t held = 0;
    uint64_t created = 0;
    uint64_t removed = 0;  // released, ended, dropped with their AMF, or over the limit
  };
  figures counts();

 private:
  enum class kind : uint8_t { ran, amf_ue };
  // (association, kind, UE id, AMF that gave out the id: empty for a RAN binding)
  using key = std::tuple<uint32_t, kind, uint64_t, std::string>;
  struct binding;
  using table = std::map<key, binding>;
  struct binding {
    std::string amf;
    uint64_t last_use;                             // value of `uses` when last created or used
    std::list<table::iterator>::iterator recency;  // its place in `by_recency`
  };

  void bind_locked(const key& k, const std::string& amf) EXCLUSIVE_LOCKS_REQUIRED(mutex);
  void touch_locked(table::iterator it) EXCLUSIVE_LOCKS_REQUIRED(mutex);
  void erase_locked(table::iterator it) EXCLUSIVE_LOCKS_REQUIRED(mutex);

  const std::size_t limit;
  relay_counters& series;
  annotated_mutex mutex;
  table bindings GUARDED_BY(mutex);
  // The RAN bindings again, by association << 32 | RAN-UE-NGAP-ID: the look-up of every UE
  // message, kept to a hash probe.
  std::unordered_map<uint64_t, table::iterator> ran_index GUARDED_BY(mutex);
  std::list<table::iterator> by_recency GUARDED_BY(mutex);  // most recently used first
  uint64_t created GUARDED_BY(mutex) = 0;
  uint64_t removed GUARDED_BY(mutex) = 0;
  uint64_t uses GUARDED_BY(mutex) = 0;
};

}  // namespace amf_application
