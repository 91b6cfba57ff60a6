#include "n2_transport/association_table.h"

#include <algorithm>
#include <utility>

namespace sctp {

void association_table::add(const association_ptr& record, std::shared_ptr<association_socket> socket) {
  mutex_lock lock(mutex);
  const int fd = record->sock_fd;
  if (socket) {
    record->socket = std::move(socket);
  } else {
    auto live = live_by_fd.find(fd);
    if (live != live_by_fd.end()) {
      for (position at : live->second) {
        if (at->record->socket) {
          record->socket = at->record->socket;  // a repeated SCTP_COMM_UP
          break;
        }
      }
    }
  }
  if (!record->socket) record->socket = std::make_shared<association_socket>(fd);
  const position at = in_order.insert(in_order.end(), entry{record, added++});
  by_id[record->assoc_id].push_back(at);
  live_by_fd[fd].push_back(at);
}

association_ptr association_table::find(uint32_t assoc_id) {
  mutex_lock lock(mutex);
  auto found = by_id.find(assoc_id);
  if (found == by_id.end() || found->second.empty()) return nullptr;
  return found->second.front()->record;
}

association_table::send_target association_table::target_of(uint32_t assoc_id) {
  mutex_lock lock(mutex);
  send_target target;
  auto found = by_id.find(assoc_id);
  if (found == by_id.end() || found->second.empty()) return target;
  target.record = found->second.front()->record;
  target.fd = target.record->sock_fd;
  target.socket = target.record->socket;
  return target;
}

std::shared_ptr<association_socket> association_table::live_socket_of(uint32_t assoc_id) {
  mutex_lock lock(mutex);
  auto found = by_id.find(assoc_id);
  if (found == by_id.end() || found->second.empty()) return nullptr;
  const association_ptr& record = found->second.front()->record;
  if (record->sock_fd == -1) return nullptr;
  return record->socket;
}

association_table::ended association_table::end_socket(int fd) {
  ended out;
  mutex_lock lock(mutex);
  auto live = live_by_fd.find(fd);
  if (live == live_by_fd.end()) return out;
  for (position at : live->second) {
    sctp_association_s& record = *at->record;
    if (!record.socket) continue;
    record.sock_fd = -1;
    out.sockets.push_back(std::move(record.socket));
    out.ids.push_back(record.assoc_id);
    ended_in_order.emplace(at->added, at);
  }
  live_by_fd.erase(live);
  forget_oldest_ended_locked();
  return out;
}

void association_table::forget_oldest_ended_locked() {
  while (ended_in_order.size() > ended_limit) {
    const position at = ended_in_order.begin()->second;
    ended_in_order.erase(ended_in_order.begin());
    unindex_locked(at);
    in_order.erase(at);
  }
}

void association_table::unindex_locked(position at) {
  auto found = by_id.find(at->record->assoc_id);
  if (found == by_id.end()) return;
  std::vector<position>& positions = found->second;
  positions.erase(std::remove(positions.begin(), positions.end(), at), positions.end());
  if (positions.empty()) by_id.erase(found);
}

std::vector<association_ptr> association_table::records() {
  mutex_lock lock(mutex);
  std::vector<association_ptr> out;
  out.reserve(in_order.size());
  for (const entry& e : in_order) out.push_back(e.record);
  return out;
}

void association_table::clear() {
  mutex_lock lock(mutex);
  ended_in_order.clear();
  live_by_fd.clear();
  by_id.clear();
  in_order.clear();
}

}  // namespace sctp
