#pragma once
// The SCTP server's association records, found by hash: by association id for every downlink
// and every uplink message, by descriptor when an association's socket ends. Any thread; one
// lock guards the table and each record's socket holder, and is never held across a send or
// a read.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "n2_transport/association_record.h"
#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace sctp {

class association_table {
 public:
  // Keeps at most `ended_limit` ended records (the newest), for send refusals.
  explicit association_table(std::size_t ended_limit) : ended_limit(ended_limit) {}

  // Publishes a complete record. It shares `socket` when given, else the socket holder of a
  // live record on the same descriptor (a repeated SCTP_COMM_UP), else a new holder.
  void add(const association_ptr& record, std::shared_ptr<association_socket> socket) LOCKS_EXCLUDED(mutex);

  // The oldest record with that id, or none.
  association_ptr find(uint32_t assoc_id) LOCKS_EXCLUDED(mutex);

  // The record with that id, its descriptor and its socket holder, taken in one step, so
  // that a send keeps both alive without holding the lock.
  struct send_target {
    association_ptr record;
    int fd = -1;
    std::shared_ptr<association_socket> socket;
  };
  send_target target_of(uint32_t assoc_id) LOCKS_EXCLUDED(mutex);

  // The socket holder of the live association with that id, or none.
  std::shared_ptr<association_socket> live_socket_of(uint32_t assoc_id) LOCKS_EXCLUDED(mutex);

  // The association on descriptor `fd` has ended: its records are marked (sock_fd -1) and
  // their socket holders handed back, with their ids; only the newest ended records stay.
  struct ended {
    std::vector<uint32_t> ids;
    std::vector<std::shared_ptr<association_socket>> sockets;
  };
  ended end_socket(int fd) LOCKS_EXCLUDED(mutex);

  // A copy of the records, oldest first.
  std::vector<association_ptr> records() LOCKS_EXCLUDED(mutex);
  void clear() LOCKS_EXCLUDED(mutex);

 private:
  struct entry {
    association_ptr record;
    uint64_t added = 0;  // the order records came in
  };
  using position = std::list<entry>::iterator;
  void forget_oldest_ended_locked() EXCLUSIVE_LOCKS_REQUIRED(mutex);
  void unindex_locked(position at) EXCLUSIVE_LOCKS_REQUIRED(mutex);

  const std::size_t ended_limit;
  annotated_mutex mutex;
  std::list<entry> in_order GUARDED_BY(mutex);  // oldest first
  uint64_t added GUARDED_BY(mutex) = 0;
  // Each id's records, oldest first (a repeated id is rare: the vectors stay short).
  std::unordered_map<uint32_t, std::vector<position>> by_id GUARDED_BY(mutex);
  // The live records on each descriptor.
  std::unordered_map<int, std::vector<position>> live_by_fd GUARDED_BY(mutex);
  // The ended records, in the order they were added to the table (oldest first).
  std::map<uint64_t, position> ended_in_order GUARDED_BY(mutex);
};

}  // namespace sctp
