#pragma once
// Counting without a lock: every series is a set of relaxed atomics that any thread may bump on
// the message path. Reading them (for /metrics) takes a snapshot that may be a few counts behind
// the writers, which is all a scrape needs. Memory is fixed when a series is made.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace counters {

// A count that only goes up.
class counter {
 public:
  void add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A level that goes up and down (associations up, addresses in the list).
class gauge {
 public:
  void set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Counters told apart by label values, for example {amf, code}. The label sets live in a fixed
// table claimed without a lock: the first writer of a new set takes a free slot, later writers
// find it. Sets beyond the table, or whose values are too long to keep, are counted together
// under the value "other" for every label, so nothing is lost and memory stays bounded.
class labelled_counter {
 public:
  static constexpr std::size_t slot_count = 128;   // distinct label sets kept apart
  static constexpr std::size_t key_capacity = 96;  // bytes of all values of one set, joined

  explicit labelled_counter(std::vector<std::string> label_names);

  // The counter of these label values, one per label name, in order.
  counter& at(std::initializer_list<std::string_view> values) noexcept;
  void add(std::initializer_list<std::string_view> values, uint64_t n = 1) noexcept { at(values).add(n); }

  // Adds every count of `other` (same label names) under the same label values.
  void add_all(const labelled_counter& other) noexcept;

  const std::vector<std::string>& label_names() const { return label_names_; }

  // Every label set seen so far with its count, in no particular order.
  std::vector<std::pair<std::vector<std::string>, uint64_t>> values() const;

 private:
  struct slot {
    std::atomic<uint8_t> state{0};  // empty, being written, or ready (key readable)
    std::size_t key_length = 0;     // written before the slot turns ready
    char key[key_capacity];         // the values joined with a separator byte
    counter count;
  };

  counter& at_key(const char* key, std::size_t length) noexcept;

  std::vector<std::string> label_names_;
  std::unique_ptr<slot[]> slots_;
  counter other_;
};

// The distribution of a duration over fixed buckets, in seconds, as Prometheus histograms are.
class histogram {
 public:
  static constexpr std::size_t max_buckets = 24;

  // `upper_bounds` in seconds, ascending, at most max_buckets; +Inf is always added.
  explicit histogram(std::vector<double> upper_bounds);

  void observe(std::chrono::nanoseconds duration) noexcept;

  struct snapshot {
    std::vector<double> upper_bounds;       // without +Inf
    std::vector<uint64_t> cumulative;       // one per bound, then +Inf (== count)
    double sum_seconds = 0;
    uint64_t count = 0;
  };
  snapshot read() const;

 private:
  std::vector<double> upper_bounds_;
  std::vector<int64_t> upper_bounds_ns_;
  std::array<counter, max_buckets + 1> buckets_;  // per bucket, not cumulative; last is +Inf
  counter sum_ns_;
};

// Times a scope and records it in a histogram when it ends.
class scoped_timer {
 public:
  explicit scoped_timer(histogram& h) noexcept : histogram_(h), start_(std::chrono::steady_clock::now()) {}
  ~scoped_timer() { histogram_.observe(std::chrono::steady_clock::now() - start_); }
  scoped_timer(const scoped_timer&) = delete;
  scoped_timer& operator=(const scoped_timer&) = delete;

 private:
  histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace counters
