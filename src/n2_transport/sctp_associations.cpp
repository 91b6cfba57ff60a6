// Association records of the SCTP server: notifications that create and end them, lookups,
// and the address dumps logged when an association comes up.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "n2_transport/sctp_notification.h"
#include "n2_transport/sctp_server.h"
#include "process_frame/logger.h"

namespace sctp {

association_socket::~association_socket() {
  if (fd >= 0) close(fd);
}

sctp_association_s::~sctp_association_s() {
  std::free(peer_addr_list);
}

int sctp_server::handle_notification(int sd, uint32_t ppid, const uint8_t* bytes, std::size_t length) {
  union sctp_notification notification;
  read_notification(bytes, length, notification);

  switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      Logger::sctp().debug("SCTP Association Change event received");
      struct sctp_assoc_change* change = &notification.sn_assoc_change;
      int rc = handle_assoc_change(sd, ppid, change);
      return association_has_ended(change->sac_state) ? 1 : rc;
    }
    case SCTP_SHUTDOWN_EVENT:
      Logger::sctp().debug("SCTP Shutdown Event received");
      sctp_handle_com_down(notification.sn_shutdown_event.sse_assoc_id);
      return 1;  // the peer sends no more; its socket is done with
    default:
      Logger::sctp().error("Unhandled notification type (%d)", notification.sn_header.sn_type);
      return 0;
  }
}

int sctp_server::handle_assoc_change(int sd, uint32_t ppid, struct sctp_assoc_change* change) {
  uint32_t assoc_id = change->sac_assoc_id;
  switch (change->sac_state) {
    case SCTP_COMM_UP:
      if (!add_new_association(sd, ppid, change)) {
        Logger::sctp().error("Add new association with ppid (%d) socket (%d) error", static_cast<int>(ppid), sd);
        return -1;
      }
      return 0;
    case SCTP_COMM_LOST:
    case SCTP_SHUTDOWN_COMP:
    case SCTP_CANT_STR_ASSOC:
      if (sctp_is_assoc_in_list(assoc_id)) sctp_handle_com_down(assoc_id);
      return 0;
    case SCTP_RESTART:
      if (sctp_is_assoc_in_list(assoc_id)) sctp_handle_reset(assoc_id);
      return 0;
    default:
      Logger::sctp().error("Unhandled sctp message (%d)", change->sac_state);
      return 0;
  }
}

association_ptr sctp_server::add_new_association(int sd, uint32_t ppid, struct sctp_assoc_change* change) {
  association_ptr record(new (std::nothrow) sctp_association_s());
  if (!record) return nullptr;
  record->sock_fd = sd;
  record->ppid = ppid;
  record->in_streams = change->sac_inbound_streams;
  record->out_streams = change->sac_outbound_streams;
  record->assoc_id = change->sac_assoc_id;
  Logger::sctp().debug("Add new association with id (%d)", static_cast<int>(record->assoc_id));

  // The record is complete before it is published, so other threads never see it half made.
  sctp_get_localaddresses(sd, nullptr, nullptr);
  sctp_get_peeraddresses(sd, &record->peer_addr_list, &record->peer_addr_count);

  auto watched_entry = watched.find(sd);
  std::lock_guard<std::mutex> lock(associations_mutex);
  if (watched_entry != watched.end()) record->socket = watched_entry->second.socket;
  for (const association_ptr& other : associations) {
    if (record->socket) break;
    if (other->sock_fd == sd && other->socket) record->socket = other->socket;  // a repeated SCTP_COMM_UP
  }
  if (!record->socket) record->socket = std::make_shared<association_socket>(sd);
  associations.push_back(record);
  return record;
}

std::shared_ptr<association_socket> sctp_server::live_socket_of(uint32_t assoc_id) {
  std::lock_guard<std::mutex> lock(associations_mutex);
  association_ptr record = find_record_locked(assoc_id);
  if (!record || record->sock_fd == -1) return nullptr;
  return record->socket;
}

bool sctp_server::pause_reads(uint32_t assoc_id) {
  std::shared_ptr<association_socket> socket = live_socket_of(assoc_id);
  if (!socket) return false;
  if (!socket->reads_paused.exchange(true)) wake_receiver();
  return true;
}

bool sctp_server::resume_reads(uint32_t assoc_id) {
  std::shared_ptr<association_socket> socket = live_socket_of(assoc_id);
  if (!socket) return false;
  if (socket->reads_paused.exchange(false)) wake_receiver();
  return true;
}

association_ptr sctp_server::find_record_locked(uint32_t assoc_id) {
  for (const association_ptr& record : associations) {
    if (record->assoc_id == assoc_id) return record;
  }
  return nullptr;
}

association_ptr sctp_server::sctp_is_assoc_in_list(uint32_t assoc_id) {
  std::lock_guard<std::mutex> lock(associations_mutex);
  return find_record_locked(assoc_id);
}

std::vector<association_ptr> sctp_server::association_records() {
  std::lock_guard<std::mutex> lock(associations_mutex);
  return std::vector<association_ptr>(associations.begin(), associations.end());
}

// The end itself is handled by the receiver loop, which stops watching the socket once the
// read step reports it finished (end_association_socket).
int sctp_server::sctp_handle_com_down(uint32_t) { return 0; }

int sctp_server::sctp_handle_reset(uint32_t) { return 0; }

void sctp_server::end_association_socket(int sd) {
  std::vector<std::shared_ptr<association_socket>> released;  // closed after unlocking
  std::vector<uint32_t> ended_ids;
  auto watched_entry = watched.find(sd);
  if (watched_entry != watched.end()) {
    released.push_back(std::move(watched_entry->second.socket));
    watched.erase(watched_entry);  // gives back what its partial message held
  }
  {
    std::lock_guard<std::mutex> lock(associations_mutex);
    for (const association_ptr& record : associations) {
      if (record->sock_fd != sd || !record->socket) continue;
      record->sock_fd = -1;
      released.push_back(std::move(record->socket));
      ended_ids.push_back(record->assoc_id);
    }
    forget_oldest_ended_records_locked();
  }
  for (uint32_t assoc_id : ended_ids) {
    Logger::sctp().info("[Assoc_id %d, Socket %d] Association ended, socket closed", static_cast<int>(assoc_id), sd);
    if (on_association_end) on_association_end(assoc_id);
  }
  if (!released.empty()) drop_queued(*released.front(), ended_ids.empty() ? 0 : ended_ids.front());
  if (ended_ids.empty()) {
    Logger::sctp().info("[Socket %d] Association ended before it came up, socket closed", sd);
    if (released.empty()) close(sd);
  }
}

void sctp_server::forget_oldest_ended_records_locked() {
  std::size_t ended = 0;
  for (const association_ptr& record : associations) {
    if (record->sock_fd == -1) ++ended;
  }
  for (auto it = associations.begin(); ended > max_ended_records && it != associations.end();) {
    if ((*it)->sock_fd == -1) {
      it = associations.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
}

namespace {

// Entries of an address list lie one after another, each the size of its own family's
// socket address. The buffers may be unaligned for the entry type: copy before reading.
sa_family_t family_at(const char* entry) {
  sa_family_t family;
  std::memcpy(&family, entry + offsetof(struct sockaddr, sa_family), sizeof family);
  return family;
}

// Logs one entry; returns its size.
std::size_t log_ipv4_entry(const char* entry) {
  struct sockaddr_in v4;
  std::memcpy(&v4, entry, sizeof v4);
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) != nullptr) {
    Logger::sctp().info("    - IPv4 Addr: %s", text);
  }
  return sizeof v4;
}

std::size_t log_ipv6_entry(const char* entry) {
  struct sockaddr_in6 v6;
  std::memcpy(&v6, entry, sizeof v6);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) != nullptr) {
    Logger::sctp().info("    - Addr: %s", text);
  }
  return sizeof v6;
}

}  // namespace

int sctp_server::sctp_get_peeraddresses(int sd, struct sockaddr** list, int* count) {
  struct sockaddr* addresses = nullptr;
  int n = sctp_getpaddrs(sd, -1, &addresses);
  if (n <= 0 || addresses == nullptr) {
    Logger::sctp().error("Failed to retrieve peer addresses");
    return -1;
  }
  Logger::sctp().info("----------------------");
  Logger::sctp().info("Peer addresses:");
  const char* entry = reinterpret_cast<const char*>(addresses);
  for (int i = 0; i < n; ++i) {
    // Any family but IPv4 is taken as IPv6.
    entry += family_at(entry) == AF_INET ? log_ipv4_entry(entry) : log_ipv6_entry(entry);
  }
  Logger::sctp().info("----------------------");
  if (list != nullptr && count != nullptr) {
    // The library hands out a whole page whatever the number of addresses; a record keeps
    // a copy of just the entries, so a thousand associations do not hold a thousand pages.
    const std::size_t size = static_cast<std::size_t>(entry - reinterpret_cast<const char*>(addresses));
    void* copy = std::malloc(size);
    if (copy == nullptr) {
      sctp_freepaddrs(addresses);
      return -1;
    }
    std::memcpy(copy, addresses, size);
    *list = static_cast<struct sockaddr*>(copy);
    *count = n;
  }
  sctp_freepaddrs(addresses);
  return 0;
}

int sctp_server::sctp_get_localaddresses(int sd, struct sockaddr** list, int* count) {
  struct sockaddr* addresses = nullptr;
  int n = sctp_getladdrs(sd, -1, &addresses);
  if (n <= 0) {
    Logger::sctp().error("Failed to retrieve local addresses");
    return -1;
  }
  if (addresses == nullptr) return 0;
  Logger::sctp().info("----------------------");
  Logger::sctp().info("Local addresses:");
  const char* entry = reinterpret_cast<const char*>(addresses);
  for (int i = 0; i < n; ++i) {
    sa_family_t family = family_at(entry);
    if (family == AF_INET) {
      entry += log_ipv4_entry(entry);
    } else if (family == AF_INET6) {
      entry += log_ipv6_entry(entry);
    } else {
      // The size of an entry of an unknown family is unknown too: the walk cannot go on.
      Logger::sctp().error("    - Unknown address family %d", family);
      break;
    }
  }
  if (list != nullptr && count != nullptr) {
    *list = addresses;
    *count = n;
  } else {
    sctp_freeladdrs(addresses);
  }
  return 0;
}

}  // namespace sctp
