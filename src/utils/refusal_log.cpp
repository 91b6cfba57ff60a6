/*
 * Keeps an entry per source in a map and the same sources in a list ordered by last refusal; an
 * entry holds its list position, so both change together under the mutex.
 */
#include "utils/refusal_log.h"

#include <algorithm>

refusal_log::refusal_log(std::size_t max_sources, std::chrono::seconds period)
    : max_sources_(std::max<std::size_t>(max_sources, 1)), period_(period) {}

bool refusal_log::should_log(const std::string& source, clock::time_point now, uint64_t* unlogged) {
  mutex_lock lock(mutex_);
  auto found = entries_.find(source);
  if (found == entries_.end()) {
    if (entries_.size() >= max_sources_) {
      // The map goes first, because its key is read from the list node freed next.
      entries_.erase(by_age_.front());
      by_age_.pop_front();
    }
    by_age_.push_back(source);
    entry fresh;
    fresh.logged_at = now;
    fresh.age = std::prev(by_age_.end());
    entries_.emplace(source, fresh);
    if (unlogged != nullptr) *unlogged = 0;
    return true;
  }
  entry& seen = found->second;
  // splice moves the node without invalidating the stored iterator.
  by_age_.splice(by_age_.end(), by_age_, seen.age);
  // The period runs from the last line, not the last refusal: with 60 s, refusals at 0, 20, 40 and
  // 60 s log at 0 and at 60, the latter reporting 2.
  if (now - seen.logged_at < period_) {
    ++seen.unlogged;
    return false;
  }
  if (unlogged != nullptr) *unlogged = seen.unlogged;
  seen.unlogged = 0;
  seen.logged_at = now;
  return true;
}

std::size_t refusal_log::sources() {
  mutex_lock lock(mutex_);
  return entries_.size();
}
