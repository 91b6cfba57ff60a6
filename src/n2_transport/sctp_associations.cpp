// Association records of the SCTP server: notifications that create and end them, lookups,
// and the address dumps logged when an association comes up.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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
    case SCTP_PEER_ADDR_CHANGE:
      handle_path_change(sd, bytes, length);
      return 0;
    case SCTP_SHUTDOWN_EVENT:
      Logger::sctp().debug("SCTP Shutdown Event received");
      sctp_handle_com_down(notification.sn_shutdown_event.sse_assoc_id);
      return 1;  // the peer sends no more; its socket is done with
    default:
      Logger::sctp().error("Unhandled notification type (%d)", notification.sn_header.sn_type);
      return 0;
  }
}

// Each change is told once by the stack, so each is logged and counted once.
void sctp_server::handle_path_change(int sd, const uint8_t* bytes, std::size_t length) {
  std::optional<path_change> change = read_path_change(bytes, length);
  if (!change) {
    Logger::sctp().error("[Socket %d] Dropped a peer address change of %zu bytes", sd, length);
    return;
  }
  const char* event = path_event_name(change->state);
  counts.sctp_path_changes.add({event});
  const std::string address = change->address ? change->address->text() : std::string("(unknown family)");
  if (change->state == SCTP_ADDR_AVAILABLE) {
    Logger::sctp().info("[Assoc_id %u, Socket %d] Path to %s is available", change->assoc_id, sd, address.c_str());
  } else if (path_change_is_notable(change->state)) {
    Logger::sctp().warn("[Assoc_id %u, Socket %d] Path to %s is %s", change->assoc_id, sd, address.c_str(),
                        change->state == SCTP_ADDR_UNREACHABLE ? "unreachable" : "potentially failed");
  } else {
    Logger::sctp().debug("[Assoc_id %u, Socket %d] Path to %s: %s", change->assoc_id, sd, address.c_str(), event);
  }
}

int sctp_server::handle_assoc_change(int sd, uint32_t ppid, struct sctp_assoc_change* change) {
  uint32_t assoc_id = change->sac_assoc_id;
  switch (change->sac_state) {
    case SCTP_COMM_UP:
      if (ids != nullptr && ids->full() && ids->id_of(change->sac_assoc_id) == 0) {
        // No number left to show the AMFs: the association is ended rather than kept unusable.
        Logger::sctp().error("[Assoc_id %d, Socket %d] Refused: every association number of this instance is in use",
                             static_cast<int>(change->sac_assoc_id), sd);
        return 1;
      }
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
  if (ids != nullptr && ids->assign(record->assoc_id) == 0) return nullptr;

  // The record is complete before it is published, so other threads never see it half made.
  sctp_get_localaddresses(sd, nullptr, nullptr);
  sctp_get_peeraddresses(sd, &record->peer_addr_list, &record->peer_addr_count);

  auto watched_entry = watched.find(sd);
  table.add(record, watched_entry != watched.end() ? watched_entry->second.socket : nullptr);
  return record;
}

bool sctp_server::pause_reads(uint32_t assoc_id) {
  std::shared_ptr<association_socket> socket = table.live_socket_of(kernel_id(assoc_id));
  if (!socket) return false;
  if (!socket->reads_paused.exchange(true)) note_interest_changed(socket->fd);
  return true;
}

bool sctp_server::resume_reads(uint32_t assoc_id) {
  std::shared_ptr<association_socket> socket = table.live_socket_of(kernel_id(assoc_id));
  if (!socket) return false;
  if (socket->reads_paused.exchange(false)) note_interest_changed(socket->fd);
  return true;
}

association_ptr sctp_server::sctp_is_assoc_in_list(uint32_t assoc_id) { return table.find(assoc_id); }

std::vector<association_ptr> sctp_server::association_records() { return table.records(); }

// The end itself is handled by the receiver loop, which stops watching the socket once the
// read step reports it finished (end_association_socket).
int sctp_server::sctp_handle_com_down(uint32_t) { return 0; }

int sctp_server::sctp_handle_reset(uint32_t) { return 0; }

void sctp_server::end_association_socket(int sd) {
  std::vector<std::shared_ptr<association_socket>> released;  // closed after the table's lock
  auto watched_entry = watched.find(sd);
  if (watched_entry != watched.end()) {
    if (watched_entry->second.has_timer) timers.erase(watched_entry->second.timer);
    poll_set.forget(sd);
    released.push_back(std::move(watched_entry->second.socket));
    watched.erase(watched_entry);  // gives back what its partial message held
  }
  association_table::ended ended = table.end_socket(sd);
  for (auto& socket : ended.sockets) released.push_back(std::move(socket));
  for (uint32_t assoc_id : ended.ids) {
    Logger::sctp().info("[Assoc_id %d, Socket %d] Association ended, socket closed", static_cast<int>(assoc_id), sd);
    if (on_association_end) on_association_end(shown_id(assoc_id));
    if (ids != nullptr) ids->release(assoc_id);
  }
  if (!released.empty()) released.front()->queue.close(sd, ended.ids.empty() ? 0 : ended.ids.front(), budget);
  if (ended.ids.empty()) {
    Logger::sctp().info("[Socket %d] Association ended before it came up, socket closed", sd);
    if (released.empty()) close(sd);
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
