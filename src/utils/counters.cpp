/*
 * Joins label values into a key, finds or claims that key's slot in an open-addressed table, and
 * hands back the slot's atomic counter, so concurrent writers of one label set meet on one count.
 * A slot goes from empty to writing to ready and never back, so a thread that sees it ready can
 * read the key without a lock. What cannot get a slot goes to one shared overflow counter. The
 * histogram counts a duration in one bucket and adds the buckets up only when read.
 */
#include "utils/counters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace counters {

namespace {

constexpr uint8_t slot_empty = 0;
constexpr uint8_t slot_writing = 1;
constexpr uint8_t slot_ready = 2;
constexpr char value_separator = '\x1f';
constexpr const char* other_value = "other";

// FNV-1a: cheap and spreads short texts such as addresses well enough for a small table.
std::size_t hash_of(const char* bytes, std::size_t length) {
  uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace

labelled_counter::labelled_counter(std::vector<std::string> label_names)
    : label_names_(std::move(label_names)), slots_(new slot[slot_count]) {
  if (label_names_.empty()) throw std::invalid_argument("a labelled counter needs at least one label");
}

counter& labelled_counter::at(std::initializer_list<std::string_view> values) noexcept {
  if (values.size() != label_names_.size()) return other_;

  char key[key_capacity];
  std::size_t length = 0;
  for (std::string_view value : values) {
    std::size_t needed = value.size() + (length == 0 ? 0 : 1);
    if (length + needed > key_capacity) return other_;
    if (length != 0) key[length++] = value_separator;
    std::memcpy(key + length, value.data(), value.size());
    length += value.size();
  }
  return at_key(key, length);
}

// Counts are added, not replaced, so merging the same set twice doubles them.
void labelled_counter::add_all(const labelled_counter& other) noexcept {
  // Sets of another shape cannot be told apart here: they are kept, under "other".
  const bool same_shape = other.label_names_.size() == label_names_.size();
  for (std::size_t i = 0; i < slot_count; ++i) {
    const slot& s = other.slots_[i];
    if (s.state.load(std::memory_order_acquire) != slot_ready) continue;
    (same_shape ? at_key(s.key, s.key_length) : other_).add(s.count.value());
  }
  other_.add(other.other_.value());
}

counter& labelled_counter::at_key(const char* key, std::size_t length) noexcept {
  // Probes linearly and wraps, so a start of 127 goes on to 0. Slots are never freed, so an empty
  // one proves the key is not further along.
  const std::size_t start = hash_of(key, length) % slot_count;
  for (std::size_t probe = 0; probe < slot_count; ++probe) {
    slot& s = slots_[(start + probe) % slot_count];
    uint8_t state = s.state.load(std::memory_order_acquire);
    if (state == slot_empty) {
      // One thread wins this exchange and writes the key; a loser goes on to compare keys, as both
      // may be adding the same label set.
      if (s.state.compare_exchange_strong(state, slot_writing, std::memory_order_acq_rel)) {
        std::memcpy(s.key, key, length);
        s.key_length = length;
        // Release pairs with the acquire loads: whoever sees ready also sees the key and its
        // length.
        s.state.store(slot_ready, std::memory_order_release);
        return s.count;
      }
      // Another writer took the slot first; `state` now holds what it set.
    }
    // A slot being written is finished within a few instructions by its claimer.
    while (state == slot_writing) state = s.state.load(std::memory_order_acquire);
    if (s.key_length == length && std::memcmp(s.key, key, length) == 0) return s.count;
  }
  return other_;
}

std::vector<std::pair<std::vector<std::string>, uint64_t>> labelled_counter::values() const {
  std::vector<std::pair<std::vector<std::string>, uint64_t>> out;
  for (std::size_t i = 0; i < slot_count; ++i) {
    const slot& s = slots_[i];
    if (s.state.load(std::memory_order_acquire) != slot_ready) continue;
    std::vector<std::string> labels;
    std::string_view key(s.key, s.key_length);
    for (std::size_t begin = 0;;) {
      std::size_t end = key.find(value_separator, begin);
      labels.emplace_back(key.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
    out.emplace_back(std::move(labels), s.count.value());
  }
  // The overflow row appears only once it has a count; with two labels it reads {"other",
  // "other"}.
  if (other_.value() != 0) {
    out.emplace_back(std::vector<std::string>(label_names_.size(), other_value), other_.value());
  }
  return out;
}

histogram::histogram(std::vector<double> upper_bounds) : upper_bounds_(std::move(upper_bounds)) {
  // `buckets_` is a fixed array that more bounds would overrun, and observe() relies on the order
  // to stop at the first bound that fits.
  if (upper_bounds_.size() > max_buckets || !std::is_sorted(upper_bounds_.begin(), upper_bounds_.end())) {
    throw std::invalid_argument("histogram bounds must be ascending and at most max_buckets");
  }
  for (double bound : upper_bounds_) upper_bounds_ns_.push_back(std::llround(bound * 1e9));
}

void histogram::observe(std::chrono::nanoseconds duration) noexcept {
  const int64_t ns = std::max<int64_t>(0, duration.count());
  // Bounds are inclusive: with 0.001 and 0.005, 1000000 ns goes in bucket 0, 1000001 ns in bucket
  // 1, and anything over 5000000 ns in bucket 2, the +Inf one.
  std::size_t bucket = 0;
  while (bucket < upper_bounds_ns_.size() && ns > upper_bounds_ns_[bucket]) ++bucket;
  buckets_[bucket].add();
  sum_ns_.add(static_cast<uint64_t>(ns));
}

histogram::snapshot histogram::read() const {
  snapshot out;
  out.upper_bounds = upper_bounds_;
  uint64_t running = 0;
  // Per-bucket counts 2, 0, 3 become 2, 2, 5.
  for (std::size_t i = 0; i <= upper_bounds_.size(); ++i) {
    running += buckets_[i].value();
    out.cumulative.push_back(running);
  }
  // The count is the +Inf bucket, so the two always agree within one snapshot.
  out.count = running;
  out.sum_seconds = static_cast<double>(sum_ns_.value()) / 1e9;
  return out;
}

}  // namespace counters
