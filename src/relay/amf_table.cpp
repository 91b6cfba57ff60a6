/*
 * Keeps what each AMF has announced about itself, keyed by its address, and works out from it
 * which AMFs suit a new UE. learn folds messages into an entry; candidates and shares read entries
 * back, both weighing an AMF by kept_percent. The caller's list sets the order of their results,
 * and keep_only removes entries for addresses outside it. The public methods take the mutex
 * themselves and return copies, which stay valid after it is released.
 */
#include "relay/amf_table.h"

#include <algorithm>
#include <cstdio>

#include "process_frame/logger.h"
#include "relay/ngap_reader.h"

namespace amf_application {

namespace {

// A 5G-S-TMSI carries the AMF Set ID and AMF Pointer but no PLMN or region, so a match can rest on
// these two alone.
bool same_set_pointer(const ngap::guami& g, uint16_t set, uint8_t pointer) { return g.set == set && g.pointer == pointer; }

bool is_unavailable(const amf_entry& entry, const ngap::guami& g) {
  return std::any_of(entry.unavailable.begin(), entry.unavailable.end(),
                     [&](const ngap::guami_item& u) { return u.id == g; });
}

// Every GUAMI it serves is unavailable (or it has marked some and serves none it told of).
bool wholly_unavailable(const amf_entry& entry) {
  // Needed because all_of is true for an empty list: an AMF that has told of neither GUAMIs nor
  // marks would otherwise count as unavailable.
  if (entry.unavailable.empty()) return false;
  return std::all_of(entry.guamis.begin(), entry.guamis.end(),
                     [&](const ngap::guami_item& g) { return is_unavailable(entry, g.id); });
}

// An overloaded AMF without a reduction percentage refuses new UEs.
unsigned kept_percent(const amf_entry& entry) {
  // Unavailability is tested first, so an AMF with all its GUAMIs marked keeps 0 even when not
  // overloaded. Otherwise a reduction of 30 keeps 70.
  if (wholly_unavailable(entry)) return 0;
  if (!entry.overloaded) return 100;
  return entry.reduction_percent ? 100u - *entry.reduction_percent : 0u;
}

bool serves_set(const amf_entry& entry, uint16_t set) {
  return std::any_of(entry.guamis.begin(), entry.guamis.end(), [&](const ngap::guami_item& g) { return g.id.set == set; });
}

void add_once(std::vector<std::string>& list, const std::string& amf) {
  if (std::find(list.begin(), list.end(), amf) == list.end()) list.push_back(amf);
}

std::string guami_text(const ngap::guami& g) {
  char text[48];
  std::snprintf(text, sizeof text, "%06x/%u/%u/%u", g.plmn, g.region, g.set, g.pointer);
  return text;
}

}  // namespace

// learn compares two of these lines to decide whether to log, so a field whose change should be
// logged has to show here.
std::string describe(const amf_entry& entry) {
  std::string text = "name " + entry.name.value_or("-") + ", GUAMIs";
  if (entry.guamis.empty()) text += " -";
  for (const ngap::guami_item& g : entry.guamis) {
    text += " " + guami_text(g.id);
    if (g.backup_amf_name) text += " (backup " + *g.backup_amf_name + ")";
  }
  text += ", capacity " + (entry.capacity ? std::to_string(*entry.capacity) : std::string("-"));
  std::size_t slices = 0;
  for (const ngap::plmn_slices& p : entry.plmns) slices += p.slices.size();
  text += ", " + std::to_string(slices) + " slices, " + std::to_string(entry.unavailable.size()) + " unavailable";
  if (entry.overloaded) {
    text += ", overloaded (action " + (entry.overload_action ? std::to_string(*entry.overload_action) : std::string("-")) +
            ", reduction " + (entry.reduction_percent ? std::to_string(*entry.reduction_percent) + " %" : std::string("-")) +
            ")";
  } else {
    text += ", not overloaded";
  }
  return text;
}

void amf_table::learn(const std::string& amf, const ngap::pool_message& message) {
  // The kind is tested along with the procedure because the AMF describes itself in the reply to
  // NG Setup (0x20) but in the message that starts its configuration update (0x00).
  const bool describes = (message.kind_byte == 0x20 && message.procedure_code == ngap::procedure_ng_setup) ||
                         (message.kind_byte == 0x00 && message.procedure_code == ngap::procedure_amf_configuration_update);
  const bool initiating = message.kind_byte == 0x00;
  const bool status = initiating && message.procedure_code == ngap::procedure_amf_status_indication;
  const bool overload_start = initiating && message.procedure_code == ngap::procedure_overload_start;
  const bool overload_stop = initiating && message.procedure_code == ngap::procedure_overload_stop;
  if (!describes && !status && !overload_start && !overload_stop) return;

  std::string changed;
  std::size_t dropped = 0;
  {
    mutex_lock lock(mutex);
    // Creates an empty entry at the first message from this address, even if that is only a status
    // or overload one.
    amf_entry& entry = entries[amf];
    const std::string before = describe(entry);
    if (describes) {
      const ngap::amf_description& d = message.description;
      // A part the message leaves out keeps its earlier value; a part that is present replaces the
      // old one whole.
      if (d.name) entry.name = d.name;
      if (d.guamis) {
        entry.guamis = *d.guamis;
        // The GUAMIs it serves again are available again.
        entry.unavailable.erase(std::remove_if(entry.unavailable.begin(), entry.unavailable.end(),
                                               [&](const ngap::guami_item& u) {
                                                 return std::any_of(d.guamis->begin(), d.guamis->end(),
                                                                    [&](const ngap::guami_item& g) { return g.id == u.id; });
                                               }),
                                entry.unavailable.end());
      }
      if (d.relative_capacity) entry.capacity = d.relative_capacity;
      if (d.plmns) entry.plmns = *d.plmns;
    } else if (status) {
      for (const ngap::guami_item& u : message.unavailable) {
        auto found = std::find_if(entry.unavailable.begin(), entry.unavailable.end(),
                                  [&](const ngap::guami_item& held) { return held.id == u.id; });
        // A GUAMI marked again replaces its mark, so each id is held once and a full list still
        // takes new backup names. With 1024 held, one repeat and two new ones leave 1024 held and
        // dropped at 2.
        if (found != entry.unavailable.end()) {
          *found = u;
        } else if (entry.unavailable.size() < unavailable_guamis_limit) {
          entry.unavailable.push_back(u);
        } else {
          ++dropped;
        }
      }
    } else if (overload_start) {
      entry.overloaded = true;
      entry.overload_action = message.overload_start.action;
      // Assigned even when absent, so a second start without a percentage turns a kept share of 70
      // into 0.
      entry.reduction_percent = message.overload_start.reduction_percent;
    } else {
      entry.overloaded = false;
      entry.overload_action.reset();
      entry.reduction_percent.reset();
    }
    const std::string after = describe(entry);
    if (after != before) changed = after;
  }
  if (dropped > 0) {
    Logger::plugin_app().warn("AMF %s marked %zu more GUAMIs unavailable than the %zu kept: not kept", amf.c_str(),
                              dropped, unavailable_guamis_limit);
  }
  if (!changed.empty()) Logger::plugin_app().info("AMF %s: %s", amf.c_str(), changed.c_str());
}

void amf_table::keep_only(const std::vector<std::string>& list) {
  mutex_lock lock(mutex);
  for (auto it = entries.begin(); it != entries.end();) {
    if (std::find(list.begin(), list.end(), it->first) == list.end()) {
      // erase returns the next iterator, as the erased one can't be advanced. An empty list clears
      // the table.
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

ue_candidates amf_table::candidates(const std::vector<std::string>& list, std::optional<ngap::five_g_s_tmsi> tmsi,
                                    std::optional<uint16_t> amf_set) {
  ue_candidates out;
  if (!tmsi && !amf_set) return out;
  const uint16_t set = tmsi ? tmsi->set : *amf_set;
  mutex_lock lock(mutex);
  if (entries.empty()) return out;
  if (tmsi) {
    // Collected apart so that backups follow all the serving AMFs, not just the one that named
    // them.
    std::vector<std::string> backups;
    for (const std::string& amf : list) {
      auto found = entries.find(amf);
      if (found == entries.end()) continue;
      const amf_entry& entry = found->second;
      for (const ngap::guami_item& g : entry.guamis) {
        if (!same_set_pointer(g.id, tmsi->set, tmsi->pointer)) continue;
        // The backup the unavailable mark names first, else the one served with the GUAMI.
        std::optional<std::string> backup = g.backup_amf_name;
        for (const ngap::guami_item& u : entry.unavailable) {
          if (u.id == g.id && u.backup_amf_name) backup = u.backup_amf_name;
        }
        // Overload is not looked at here: an AMF that refuses new UEs can still stand in in_order,
        // while set_members leaves it out.
        if (!is_unavailable(entry, g.id)) add_once(out.in_order, amf);
        if (backup) {
          if (auto address = address_named_locked(list, *backup)) add_once(backups, *address);
        }
      }
    }
    for (const std::string& amf : backups) add_once(out.in_order, amf);
  }
  for (const std::string& amf : list) {
    auto found = entries.find(amf);
    if (found != entries.end() && serves_set(found->second, set) && kept_percent(found->second) > 0) {
      add_once(out.set_members, amf);
    }
  }
  // With a TMSI the reason is tmsi even if only set_members was filled.
  if (!out.in_order.empty() || !out.set_members.empty()) out.reason = tmsi ? ue_candidates::by::tmsi : ue_candidates::by::set;
  return out;
}

std::optional<std::string> amf_table::address_named_locked(const std::vector<std::string>& list,
                                                          const std::string& name) {
  for (const std::string& amf : list) {
    auto found = entries.find(amf);
    // An entry without a name equals no name; of two AMFs with the same name, the earlier on the
    // list is taken.
    if (found != entries.end() && found->second.name == name) return amf;
  }
  return std::nullopt;
}

std::optional<std::vector<amf_share>> amf_table::shares(const std::vector<std::string>& list) {
  mutex_lock lock(mutex);
  if (entries.empty()) return std::nullopt;
  // Positions without an entry keep the defaults, no capacity and 100 percent. If only the second
  // of three has an entry, with a reduction of 30, the percents are 100, 70, 100.
  std::vector<amf_share> out(list.size());
  bool any = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto found = entries.find(list[i]);
    if (found == entries.end()) continue;
    any = true;
    out[i].capacity = found->second.capacity;
    out[i].percent = kept_percent(found->second);
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<amf_entry> amf_table::entry(const std::string& amf) {
  mutex_lock lock(mutex);
  auto found = entries.find(amf);
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

std::vector<amf_table::amf_figures> amf_table::figures() {
  mutex_lock lock(mutex);
  std::vector<amf_figures> out;
  for (const auto& [amf, entry] : entries) out.push_back({amf, entry.overloaded, entry.unavailable.size()});
  return out;
}

}  // namespace amf_application
