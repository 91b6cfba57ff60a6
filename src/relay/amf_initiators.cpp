/*
 * Remembers, in one queue per association and procedure, which AMFs await a gNB's answer.
 * started() appends an AMF, owed() reads the front without removing it, and answered() drops the
 * front once the answer went. Matching rests on order alone: the first procedure started is taken
 * to be the first one answered.
 */
#include "relay/amf_initiators.h"

#include <algorithm>

#include "process_frame/logger.h"
#include "relay/ngap_pool_reader.h"
#include "relay/ngap_reader.h"

namespace amf_application {

bool gnb_answers_procedure(uint8_t procedure) {
  return procedure == ngap::procedure_amf_configuration_update || procedure == ngap::procedure_ng_reset ||
         procedure == ngap::procedure_write_replace_warning || procedure == ngap::procedure_pws_cancel;
}

void amf_initiators::started(uint32_t assoc, uint8_t procedure, const std::string& amf) {
  std::optional<std::string> forgotten;
  {
    mutex_lock lock(mutex);
    std::deque<std::string>& queue = waiting[{assoc, procedure}];
    // With 16 entries waiting, a 17th pushes out the oldest, so the queue stays at 16.
    if (queue.size() >= initiators_limit) {
      forgotten = queue.front();
      queue.pop_front();
    }
    queue.push_back(amf);
  }
  if (forgotten) {
    counts.initiators_forgotten.add();
    Logger::plugin_app().warn(
        "Association %u has %zu unanswered procedures %d of AMFs: the one of %s is forgotten, its answer goes as a "
        "non-UE message",
        assoc, initiators_limit, static_cast<int>(procedure), forgotten->c_str());
  }
}

std::optional<std::string> amf_initiators::owed(uint32_t assoc, uint8_t procedure) {
  mutex_lock lock(mutex);
  auto found = waiting.find({assoc, procedure});
  if (found == waiting.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

void amf_initiators::answered(uint32_t assoc, uint8_t procedure) {
  mutex_lock lock(mutex);
  auto found = waiting.find({assoc, procedure});
  if (found == waiting.end()) return;
  // The queue has a front to remove: started() leaves an entry in it, and whatever empties a queue
  // also erases it from the map.
  found->second.pop_front();
  if (found->second.empty()) waiting.erase(found);
}

void amf_initiators::end_association(uint32_t assoc) {
  mutex_lock lock(mutex);
  // Keys sort by association first and 0 to 255 spans the whole uint8_t, so the range covers each
  // procedure of this association and nothing of another.
  waiting.erase(waiting.lower_bound({assoc, 0}), waiting.upper_bound({assoc, 255}));
}

void amf_initiators::keep_only(const std::vector<std::string>& list) {
  mutex_lock lock(mutex);
  for (auto it = waiting.begin(); it != waiting.end();) {
    auto& queue = it->second;
    // remove_if keeps the remaining entries in their order, on which owed() depends.
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const std::string& amf) { return std::find(list.begin(), list.end(), amf) == list.end(); }),
                queue.end());
    it = queue.empty() ? waiting.erase(it) : std::next(it);
  }
}

}  // namespace amf_application
