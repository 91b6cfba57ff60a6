/*
 * Runs one thread that asks `next` for a deadline, sleeps until then or until a poke, calls
 * `release` and starts over. The destructor sets `stopping`, wakes the thread and joins it.
 */
#include "relay/held_answer_timer.h"

namespace amf_application {

held_answer_timer::held_answer_timer(std::function<std::optional<clock::time_point>()> next,
                                     std::function<void(clock::time_point)> release)
    : next(std::move(next)), release(std::move(release)) {}

held_answer_timer::~held_answer_timer() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
}

void held_answer_timer::start() { thread = std::thread([this] { run(); }); }

void held_answer_timer::poke() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    poked = true;
  }
  changed.notify_all();
}

void held_answer_timer::run() {
  for (;;) {
    // Asked without the mutex held. A poke that lands before the wait below leaves `poked` set, so
    // the wait returns at once and the next turn reads the new deadline.
    const std::optional<clock::time_point> due = next();
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (stopping) return;
      const auto woken = [this] { return poked || stopping; };
      if (!due) {
        changed.wait(lock, woken);
      } else {
        changed.wait_until(lock, *due, woken);
      }
      if (stopping) return;
      poked = false;
    }
    release(clock::now());
  }
}

}  // namespace amf_application
