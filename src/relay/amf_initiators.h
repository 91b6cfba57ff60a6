#pragma once
// Which AMF started each non-UE procedure that a gNB must answer (AMFConfigurationUpdate, an
// AMF's NG Reset, Write-Replace Warning, PWS Cancel), per association and procedure in the
// order they went down, so that the gNB's answer goes back to that AMF alone.
//
// Bounded: at most `initiators_limit` procedures wait per association and procedure; beyond,
// the oldest is forgotten with a warn line and a count (its answer then goes as before).
// Any thread; one mutex guards the table, held neither while logging nor with another lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/relay_counters.h"
#include "utils/annotated_mutex.h"

namespace amf_application {

constexpr std::size_t initiators_limit = 16;

// An AMF-initiated non-UE procedure whose answer the gNB sends.
bool gnb_answers_procedure(uint8_t procedure);

class amf_initiators {
 public:
  // `counts`: where forgotten procedures are counted; outlives the table.
  explicit amf_initiators(relay_counters& counts) : counts(counts) {}

  void started(uint32_t assoc, uint8_t procedure, const std::string& amf);
  // The AMF owed the oldest answer of `procedure` on `assoc`, without forgetting it.
  std::optional<std::string> owed(uint32_t assoc, uint8_t procedure);
  // That answer went: forgets it.
  void answered(uint32_t assoc, uint8_t procedure);
  void end_association(uint32_t assoc);
  void keep_only(const std::vector<std::string>& list);

 private:
  relay_counters& counts;
  annotated_mutex mutex;
  std::map<std::pair<uint32_t, uint8_t>, std::deque<std::string>> waiting GUARDED_BY(mutex);
};

}  // namespace amf_application
