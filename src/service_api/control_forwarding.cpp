/*
 * Copies each control change into one queue per peer and lets that peer's own thread send it, so a
 * slow peer delays its own changes and not those of the others. Callers fill the queues, the
 * threads empty them one change at a time, and the destructor raises `ending` and waits until they
 * are drained.
 */
#include "service_api/control_forwarding.h"

#include "process_frame/logger.h"

control_forwarding::control_forwarding(cluster_peers& peers, limits bounds) : peers(peers), bounds(bounds) {
  for (uint32_t instance : peers.instances()) {
    auto queue = std::make_unique<peer_queue>();
    queue->instance = instance;
    queues.push_back(std::move(queue));
  }
  for (auto& queue : queues) {
    peer_queue* target = queue.get();
    // The thread keeps the address of the peer_queue itself, which stays the same because the
    // vector holds it by unique_ptr.
    queue->thread = std::thread([this, target] { run(*target); });
  }
}

control_forwarding::~control_forwarding() {
  // Every queue is told to end before the first join, so the peers' threads finish side by side
  // and not one after another.
  for (auto& queue : queues) {
    {
      mutex_lock lock(queue->mutex);
      queue->ending = true;
    }
    queue->wake.notify_all();
  }
  for (auto& queue : queues) queue->thread.join();
}

void control_forwarding::forward(const control_change& change) {
  for (auto& queue : queues) {
    bool taken = false;
    {
      mutex_lock lock(queue->mutex);
      // The change being sent has left `waiting`, so a peer can have one more outstanding than the
      // limit: 1024 queued and one under way by default.
      if (queue->waiting.size() < bounds.queue) {
        queue->waiting.push_back(change);
        taken = true;
      }
    }
    if (taken) {
      queue->wake.notify_one();
      continue;
    }
    const std::string peer = std::to_string(queue->instance);
    Logger::plugin_server().error("Control change %s %s not forwarded to instance %u: %zu changes wait for it already",
                                  change.method.c_str(), change.path.c_str(), queue->instance, bounds.queue);
    peers.counts().control_dropped.add({peer});
  }
}

std::size_t control_forwarding::pending() {
  std::size_t total = 0;
  for (auto& queue : queues) {
    mutex_lock lock(queue->mutex);
    total += queue->waiting.size() + (queue->busy ? 1 : 0);
  }
  return total;
}

void control_forwarding::run(peer_queue& queue) {
  for (;;) {
    control_change change;
    bool ending = false;
    {
      unique_mutex_lock lock(queue.mutex);
      while (queue.waiting.empty() && !queue.ending) queue.wake.wait(lock);
      // Reached with an empty queue only when ending; while changes remain, the thread goes on
      // sending them.
      if (queue.waiting.empty()) return;
      change = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      queue.busy = true;
      ending = queue.ending;
    }
    send_with_retries(queue.instance, change, ending);
    mutex_lock lock(queue.mutex);
    queue.busy = false;
  }
}

bool control_forwarding::send_with_retries(uint32_t instance, const control_change& change, bool ending) {
  const std::string peer = std::to_string(instance);
  auto pause = bounds.first_pause;
  std::string why;
  for (int attempt = 1; attempt <= bounds.attempts; ++attempt) {
    const peer_answer answer = peers.exchange(instance, change.method, change.path, change.body);
    // A 4xx counts as delivered, since the same request would be refused again; a 5xx or no answer
    // is tried again.
    if (answer.answered() && answer.status < 500) {
      peers.counts().control_forwarded.add({peer});
      return true;
    }
    why = answer.answered() ? "status " + std::to_string(answer.status) : answer.error;
    // At the exit, each change gets one attempt: the process must not wait on a dead peer.
    if (attempt == bounds.attempts || ending) break;
    // With the default limits the pauses are 100 ms and 200 ms; the third failure leaves the loop
    // without one.
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
  Logger::plugin_server().error("Control change %s %s not forwarded to instance %u: %s", change.method.c_str(),
                                change.path.c_str(), instance, why.c_str());
  peers.counts().control_forward_failed.add({peer});
  return false;
}
