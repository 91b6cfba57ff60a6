#pragma once
// What each AMF of the pool has said of itself, by its address: its name, the GUAMIs it
// serves (with their backup AMFs), its relative capacity, its slices, the GUAMIs it marked
// unavailable and its overload state. Learnt from the downlinks of AMFs on the list only, and
// logged whenever an AMF's entry changes; it holds entries for AMFs of the list alone.
//
// Any thread: the HTTP workers learn, the uplink asks. One mutex guards the table; it is held
// neither while logging nor with another lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay/ngap_pool_reader.h"
#include "utils/annotated_mutex.h"

namespace amf_application {

// The GUAMIs one AMF may mark unavailable at most; beyond, further ones are dropped and logged.
constexpr std::size_t unavailable_guamis_limit = 1024;

struct amf_entry {
  std::optional<std::string> name;
  std::vector<ngap::guami_item> guamis;
  std::optional<uint8_t> capacity;
  std::vector<ngap::plmn_slices> plmns;
  std::vector<ngap::guami_item> unavailable;  // with the backup AMF each names
  bool overloaded = false;
  std::optional<uint8_t> overload_action;     // OverloadAction 0..3
  std::optional<uint8_t> reduction_percent;   // 1..99
};

// A new UE's candidates by its 5G-S-TMSI or AMF Set ID, for the choice.
struct ue_candidates {
  enum class by : uint8_t { none, tmsi, set };
  by reason = by::none;
  std::vector<std::string> in_order;     // tmsi: the serving AMF (GUAMI available), then its backups
  std::vector<std::string> set_members;  // AMFs of the set, neither wholly unavailable nor refusing by overload
};

// How the weighted choice treats one AMF of the list.
struct amf_share {
  std::optional<uint8_t> capacity;
  unsigned percent = 100;  // of its share it keeps: 0 when unavailable or refusing, 100 - reduction
};

class amf_table {
 public:
  // A downlink of `amf` (already known to be on the list), read by the pool reader.
  void learn(const std::string& amf, const ngap::pool_message& message);
  // Drops the entries of AMFs no longer on the list.
  void keep_only(const std::vector<std::string>& list);

  ue_candidates candidates(const std::vector<std::string>& list, std::optional<ngap::five_g_s_tmsi> tmsi,
                           std::optional<uint16_t> amf_set);
  // One per position of `list`; none when no AMF of the list has an entry (the table is empty).
  std::optional<std::vector<amf_share>> shares(const std::vector<std::string>& list);

  std::optional<amf_entry> entry(const std::string& amf);

  struct amf_figures {
    std::string amf;
    bool overloaded = false;
    std::size_t unavailable = 0;
  };
  std::vector<amf_figures> figures();

 private:
  // The address on `list` of the AMF called `name`.
  std::optional<std::string> address_named_locked(const std::vector<std::string>& list, const std::string& name)
      EXCLUSIVE_LOCKS_REQUIRED(mutex);

  annotated_mutex mutex;
  std::map<std::string, amf_entry> entries GUARDED_BY(mutex);
};

// The entry in one line, for the log.
std::string describe(const amf_entry& entry);

}  // namespace amf_application
