/*
 * Keeps the UE to AMF bindings in one ordered table, with a hash index over the RAN bindings and a
 * recency list beside it. The public methods take the mutex and leave changes to bind_locked,
 * touch_locked and erase_locked, which keep the three structures and the counters in step. The
 * table's order by association, kind, id and AMF lets a whole association, or every AMF that gave
 * out one id, be walked as a range. Both bind and find refresh a binding's recency, which decides
 * what goes at the limit.
 */
#include "relay/ue_bindings.h"

#include <algorithm>

#include "process_frame/logger.h"

namespace amf_application {

namespace {
// Association 2 with id 5 gives 0x0000000200000005. The mask keeps the id, held in 64 bits in the
// table's key, out of the association's half.
uint64_t ran_key(uint32_t assoc, uint64_t ran_id) { return uint64_t{assoc} << 32 | (ran_id & 0xffffffffu); }
}  // namespace

ue_bindings::ue_bindings(std::size_t limit, relay_counters& series)
    : limit(std::max<std::size_t>(limit, 1)), series(series) {}

void ue_bindings::bind_ran(uint32_t assoc, uint32_t ran_id, const std::string& amf) {
  mutex_lock lock(mutex);
  bind_locked(key{assoc, kind::ran, ran_id, std::string()}, amf);
}

void ue_bindings::bind_amf_ue(uint32_t assoc, uint64_t amf_ue_id, const std::string& amf) {
  mutex_lock lock(mutex);
  // The AMF is part of the key, so the same id from a second AMF adds a binding, where bind_ran
  // with another AMF moves the one there is.
  bind_locked(key{assoc, kind::amf_ue, amf_ue_id, amf}, amf);
}

void ue_bindings::bind_locked(const key& k, const std::string& amf) {
  auto found = bindings.find(k);
  if (found != bindings.end()) {
    found->second.amf = amf;
    touch_locked(found);
    return;
  }
  if (bindings.size() >= limit) {
    // Room is made before the insertion, so the table never exceeds the limit and the new binding
    // cannot be the one dropped. The log reads the entry by reference and so comes before the
    // erase.
    auto oldest = by_recency.back();
    const auto& [assoc, oldest_kind, ue_id, given_by] = oldest->first;
    Logger::plugin_app().warn("UE bindings at their limit of %zu: dropping the least recently used, %s %lu on association %u to %s",
                              limit, oldest_kind == kind::ran ? "RAN-UE-NGAP-ID" : "AMF-UE-NGAP-ID",
                              static_cast<unsigned long>(ue_id), assoc, oldest->second.amf.c_str());
    erase_locked(oldest);
  }
  // The binding and its list place refer to each other, so recency is empty here and filled in
  // once the list entry exists.
  auto inserted = bindings.emplace(k, binding{amf, ++uses, {}}).first;
  if (std::get<1>(k) == kind::ran) ran_index.emplace(ran_key(std::get<0>(k), std::get<2>(k)), inserted);
  by_recency.push_front(inserted);
  inserted->second.recency = by_recency.begin();
  ++created;
  series.ue_bindings_created.add();
  series.ue_bindings.add();
}

void ue_bindings::touch_locked(table::iterator it) {
  it->second.last_use = ++uses;
  // Splicing moves the list node itself, so the stored recency iterator stays valid and nothing is
  // allocated.
  by_recency.splice(by_recency.begin(), by_recency, it->second.recency);
}

void ue_bindings::erase_locked(table::iterator it) {
  // The index and the list go first: both are found through the table's entry, which is gone after
  // the last erase.
  if (std::get<1>(it->first) == kind::ran) ran_index.erase(ran_key(std::get<0>(it->first), std::get<2>(it->first)));
  by_recency.erase(it->second.recency);
  bindings.erase(it);
  ++removed;
  series.ue_bindings_removed.add();
  series.ue_bindings.sub();
}

std::optional<std::string> ue_bindings::find(uint32_t assoc, std::optional<uint32_t> ran_id,
                                             std::optional<uint64_t> amf_ue_id) {
  mutex_lock lock(mutex);
  if (ran_id) {
    auto found = ran_index.find(ran_key(assoc, *ran_id));
    if (found != ran_index.end()) {
      touch_locked(found->second);
      return found->second->second.amf;
    }
  }
  if (!amf_ue_id) return std::nullopt;
  // Every AMF that gave out this id on this association sorts together, after the empty name.
  std::optional<table::iterator> newest;
  for (auto it = bindings.lower_bound(key{assoc, kind::amf_ue, *amf_ue_id, std::string()});
       it != bindings.end() && std::get<0>(it->first) == assoc && std::get<1>(it->first) == kind::amf_ue &&
       std::get<2>(it->first) == *amf_ue_id;
       ++it) {
    // Each use gets a new value of uses, so there are no ties: of two AMFs last used at 7 and 12,
    // the one at 12 is taken.
    if (!newest || it->second.last_use > (*newest)->second.last_use) newest = it;
  }
  if (!newest) return std::nullopt;
  touch_locked(*newest);
  return (*newest)->second.amf;
}

void ue_bindings::release(uint32_t assoc, std::optional<uint32_t> ran_id, std::optional<uint64_t> amf_ue_id,
                          const std::string& amf) {
  mutex_lock lock(mutex);
  if (ran_id) {
    // An id that is not bound is passed over, so a repeated release changes nothing.
    auto found = bindings.find(key{assoc, kind::ran, *ran_id, std::string()});
    if (found != bindings.end()) erase_locked(found);
  }
  if (amf_ue_id) {
    // The same id given out by another AMF has a different key and stays.
    auto found = bindings.find(key{assoc, kind::amf_ue, *amf_ue_id, amf});
    if (found != bindings.end()) erase_locked(found);
  }
}

std::size_t ue_bindings::end_association(uint32_t assoc) {
  mutex_lock lock(mutex);
  std::size_t count = 0;
  // Kind ran, id 0 and the empty name sort before the rest, so this is the association's first
  // binding of either kind.
  auto it = bindings.lower_bound(key{assoc, kind::ran, 0, std::string()});
  while (it != bindings.end() && std::get<0>(it->first) == assoc) {
    // Taken before the erase, which invalidates only the iterator of the erased entry.
    auto next = std::next(it);
    erase_locked(it);
    it = next;
    ++count;
  }
  return count;
}

std::size_t ue_bindings::drop_association_amf(uint32_t assoc, const std::string& amf) {
  mutex_lock lock(mutex);
  std::size_t count = 0;
  for (auto it = bindings.lower_bound(key{assoc, kind::ran, 0, std::string()});
       it != bindings.end() && std::get<0>(it->first) == assoc;) {
    auto next = std::next(it);
    // Compares the AMF the binding leads to, so RAN bindings, whose key names no AMF, are dropped
    // too.
    if (it->second.amf == amf) {
      erase_locked(it);
      ++count;
    }
    it = next;
  }
  return count;
}

std::size_t ue_bindings::keep_only_amfs(const std::vector<std::string>& addresses) {
  mutex_lock lock(mutex);
  std::size_t count = 0;
  for (auto it = bindings.begin(); it != bindings.end();) {
    auto next = std::next(it);
    if (std::find(addresses.begin(), addresses.end(), it->second.amf) == addresses.end()) {
      erase_locked(it);
      ++count;
    }
    it = next;
  }
  return count;
}

ue_bindings::figures ue_bindings::counts() {
  mutex_lock lock(mutex);
  return figures{bindings.size(), created, removed};
}

}  // namespace amf_application
