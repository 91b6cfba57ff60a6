#pragma once
// Which refusals are worth a log line: the first from a source, then one a period (a minute)
// per source, with the number refused meanwhile. So a host that retries without pause writes
// one line a minute, not one per try. The sources remembered are capped; past the cap the one
// seen longest ago is forgotten (and would get a line again at once). Any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

class refusal_log {
 public:
  using clock = std::chrono::steady_clock;

  explicit refusal_log(std::size_t max_sources = 1024, std::chrono::seconds period = std::chrono::seconds(60));

  // Whether to log this refusal of `source` at `now`; when so, *unlogged holds the refusals of
  // that source since its last line that had none.
  bool should_log(const std::string& source, clock::time_point now, uint64_t* unlogged) LOCKS_EXCLUDED(mutex_);

  std::size_t sources() LOCKS_EXCLUDED(mutex_);

 private:
  struct entry {
    clock::time_point logged_at;
    uint64_t unlogged = 0;
    std::list<std::string>::iterator age;  // its place in `by_age_`
  };

  const std::size_t max_sources_;
  const std::chrono::seconds period_;
  annotated_mutex mutex_;
  std::unordered_map<std::string, entry> entries_ GUARDED_BY(mutex_);
  std::list<std::string> by_age_ GUARDED_BY(mutex_);  // least recently refused first
};
