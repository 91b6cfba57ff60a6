#pragma once
// A mutex that the thread-safety analysis knows as a lock, and its scoped holder: the
// standard library's own types carry no attributes.

#include <mutex>

#include "utils/thread_annotations.h"

class LOCKABLE annotated_mutex {
 public:
  void lock() EXCLUSIVE_LOCK_FUNCTION() { m.lock(); }
  void unlock() UNLOCK_FUNCTION() { m.unlock(); }

 private:
  std::mutex m;
};

// Holds `mutex` from construction to destruction.
class SCOPED_LOCKABLE mutex_lock {
 public:
  explicit mutex_lock(annotated_mutex& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : held(mutex) { held.lock(); }
  ~mutex_lock() UNLOCK_FUNCTION() { held.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  annotated_mutex& held;
};

// Holds `mutex` like mutex_lock, but can let go of it and take it again: what a
// std::condition_variable_any waits with, and what a holder that unlocks early uses.
class SCOPED_LOCKABLE unique_mutex_lock {
 public:
  explicit unique_mutex_lock(annotated_mutex& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : held(mutex) { held.lock(); }
  ~unique_mutex_lock() UNLOCK_FUNCTION() {
    if (owns) held.unlock();
  }
  unique_mutex_lock(const unique_mutex_lock&) = delete;
  unique_mutex_lock& operator=(const unique_mutex_lock&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() {
    held.lock();
    owns = true;
  }
  void unlock() UNLOCK_FUNCTION() {
    owns = false;
    held.unlock();
  }

 private:
  annotated_mutex& held;
  bool owns = true;
};
