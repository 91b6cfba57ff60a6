/*
 * Runs submitted tasks on a fixed set of threads that share one bounded queue; tasks start in the
 * order queued but may finish in another.
 */
#include "service_api/forwarding_pool.h"

#include <utility>

forwarding_pool::forwarding_pool(std::size_t thread_count, std::size_t queue_limit) : queue_limit(queue_limit) {
  for (std::size_t i = 0; i < thread_count; ++i) threads.emplace_back([this] { run(); });
}

forwarding_pool::~forwarding_pool() {
  {
    mutex_lock lock(mutex);
    ending = true;
  }
  wake.notify_all();
  for (std::thread& thread : threads) thread.join();
}

bool forwarding_pool::submit(std::function<void()> task) {
  {
    mutex_lock lock(mutex);
    if (waiting.size() >= queue_limit) return false;
    waiting.push_back(std::move(task));
  }
  wake.notify_one();
  return true;
}

void forwarding_pool::run() {
  for (;;) {
    std::function<void()> task;
    {
      unique_mutex_lock lock(mutex);
      while (waiting.empty() && !ending) wake.wait(lock);
      // An empty queue here means `ending`; tasks still queued are run first.
      if (waiting.empty()) return;
      task = std::move(waiting.front());
      waiting.pop_front();
    }
    // Run without the lock, so other threads can submit and take tasks meanwhile.
    task();
  }
}
