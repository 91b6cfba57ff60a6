#pragma once
// The threads that forward downlinks to peer instances, so that no HTTP worker ever waits on
// a peer: a worker waiting on a peer whose own workers wait on it would hold both until the
// time-out (a connection stays on one worker). Bounded: a task the full queue cannot take is
// refused, and the caller answers it at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

class forwarding_pool {
 public:
  forwarding_pool(std::size_t threads, std::size_t queue_limit);
  // Runs what is queued, then ends the threads.
  ~forwarding_pool();
  forwarding_pool(const forwarding_pool&) = delete;
  forwarding_pool& operator=(const forwarding_pool&) = delete;

  // Any thread, never waits: false when `queue_limit` tasks wait already.
  bool submit(std::function<void()> task) LOCKS_EXCLUDED(mutex);

 private:
  void run() LOCKS_EXCLUDED(mutex);

  const std::size_t queue_limit;
  annotated_mutex mutex;
  std::condition_variable_any wake;
  std::deque<std::function<void()>> waiting GUARDED_BY(mutex);
  bool ending GUARDED_BY(mutex) = false;
  std::vector<std::thread> threads;
};
