/*
 * Translates between the kernel's association ids and the ids shown above the SCTP server, under
 * one mutex. Assigning enters a number in three maps; releasing drops the kernel-to-number entry
 * at once but keeps the reverse one until the number is reused or pushed out of the bounded queue
 * of ended numbers. Untagged, every call returns early without touching lock or maps.
 */
#include "n2_transport/association_numbering.h"

namespace sctp {

association_numbering::association_numbering(uint8_t instance, std::size_t ended_kept, uint32_t highest)
    : instance(instance), ended_kept(ended_kept), highest(highest < largest_number ? highest : largest_number) {}

uint32_t association_numbering::assign(uint32_t kernel_id) {
  if (!tagged()) return kernel_id;
  mutex_lock lock(mutex);
  if (auto found = number_by_kernel.find(kernel_id); found != number_by_kernel.end()) return tag(found->second);
  if (number_by_kernel.size() >= highest) return 0;
  // Numbers go round from 1 to the largest, so that a free number waits as long as it can
  // before it names another association (a late downlink never reaches the wrong gNB).
  uint32_t number = next_number;
  // Ends because fewer than `highest` numbers are live here. With highest 3, numbers 1 and 3 live
  // and the search starting at 3, it wraps to 1, takes 2 and leaves 3 as the next start.
  for (;;) {
    auto held = number_live.find(number);
    if (held == number_live.end() || !held->second) break;
    number = number == highest ? 1 : number + 1;
  }
  next_number = number == highest ? 1 : number + 1;
  // Left in the queue, the number would later be trimmed by release(), which would erase the map
  // entries of the live association now using it.
  if (auto held = number_live.find(number); held != number_live.end()) {
    // A kept ended association had it: its id now names the new one.
    for (auto it = ended_numbers.begin(); it != ended_numbers.end(); ++it) {
      if (*it == number) {
        ended_numbers.erase(it);
        break;
      }
    }
  }
  number_by_kernel[kernel_id] = number;
  kernel_by_number[number] = kernel_id;
  number_live[number] = true;
  return tag(number);
}

void association_numbering::release(uint32_t kernel_id) {
  if (!tagged()) return;
  mutex_lock lock(mutex);
  auto found = number_by_kernel.find(kernel_id);
  if (found == number_by_kernel.end()) return;
  const uint32_t number = found->second;
  number_by_kernel.erase(found);
  number_live[number] = false;
  ended_numbers.push_back(number);
  while (ended_numbers.size() > ended_kept) {
    const uint32_t oldest = ended_numbers.front();
    ended_numbers.pop_front();
    kernel_by_number.erase(oldest);
    number_live.erase(oldest);
  }
}

uint32_t association_numbering::id_of(uint32_t kernel_id) {
  if (!tagged()) return kernel_id;
  mutex_lock lock(mutex);
  auto found = number_by_kernel.find(kernel_id);
  return found == number_by_kernel.end() ? 0 : tag(found->second);
}

uint32_t association_numbering::kernel_id_of(uint32_t id) {
  if (!tagged()) return id;
  // For instance 2, id 0x02000005 passes and looks up number 5; an id tagged with another instance
  // gives 0.
  if (instance_of(id) != *instance) return 0;
  mutex_lock lock(mutex);
  auto found = kernel_by_number.find(id & largest_number);
  return found == kernel_by_number.end() ? 0 : found->second;
}

bool association_numbering::full() {
  if (!tagged()) return false;
  mutex_lock lock(mutex);
  return number_by_kernel.size() >= highest;
}

std::size_t association_numbering::live() {
  if (!tagged()) return 0;
  mutex_lock lock(mutex);
  return number_by_kernel.size();
}

}  // namespace sctp
