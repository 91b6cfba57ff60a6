#pragma once
// A thread that wakes when the earliest held setup failure falls due and has it sent; it
// sleeps while none is held (no polling). Lives as long as the process once started.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace amf_application {

class held_answer_timer {
 public:
  using clock = std::chrono::steady_clock;
  // `next`: when the next held answer falls due (none: none held); `release`: sends those due.
  held_answer_timer(std::function<std::optional<clock::time_point>()> next,
                    std::function<void(clock::time_point)> release);
  ~held_answer_timer();
  held_answer_timer(const held_answer_timer&) = delete;
  held_answer_timer& operator=(const held_answer_timer&) = delete;

  void start();
  // Something was held or released: the next deadline may have moved.
  void poke();

 private:
  void run();

  const std::function<std::optional<clock::time_point>()> next;
  const std::function<void(clock::time_point)> release;
  std::mutex mutex;
  std::condition_variable changed;
  bool poked = false;    // guarded by mutex
  bool stopping = false; // guarded by mutex
  std::thread thread;
};

}  // namespace amf_application
