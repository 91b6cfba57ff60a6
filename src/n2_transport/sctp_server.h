#pragma once
// The SCTP association server of the N2 side: one listening one-to-one socket, one socket per
// gNB association, all read by a single receiver thread that hands each NGAP message to the
// uplink. HTTP worker threads send downlink messages through sctp_send_msg.

#include <netinet/in.h>
#include <netinet/sctp.h>
#include <pthread.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "n2_transport/bstrlib.h"

namespace sctp {

constexpr uint32_t ngap_ppid = 60;
constexpr int receive_buffer_size = 10240;

struct sctp_association_s {
  int32_t sock_fd;                    // the association's own socket; -1 once it has ended
  uint32_t ppid;                      // expected on receive and used on send: always 60
  uint16_t in_streams;                // inbound streams, from SCTP_COMM_UP
  uint16_t out_streams;               // outbound streams, from SCTP_COMM_UP
  uint32_t assoc_id;                  // SCTP association id: the key of every lookup
  uint32_t recv_count;                // data messages read, counted before the PPID test
  uint32_t sent_count;                // messages sent successfully
  struct sockaddr* peer_addr_list;    // as sctp_getpaddrs returned it; owned by the record
  int32_t peer_addr_count;            // entries in peer_addr_list
};

class sctp_server {
 public:
  sctp_server(const char* address, uint16_t port);
  virtual ~sctp_server();

  int create_socket(const char* address, uint16_t port);  // 0 done, -1 failed
  void start_receive(sctp_server* server);
  static void* sctp_receiver_thread(void* arg);
  int getSocket() const { return listen_socket; }

  // 0 handled, -1 refused or failed, 1 the socket is finished and must not be watched.
  int sctp_read_from_socket(int sd, uint32_t ppid);
  int handle_assoc_change(int sd, uint32_t ppid, struct sctp_assoc_change* change);
  sctp_association_s* add_new_association(int sd, uint32_t ppid, struct sctp_assoc_change* change);
  sctp_association_s* sctp_is_assoc_in_list(uint32_t assoc_id);
  int sctp_handle_com_down(uint32_t assoc_id);
  int sctp_handle_reset(uint32_t assoc_id);
  int sctp_get_peeraddresses(int sd, struct sockaddr** list, int* count);
  int sctp_get_localaddresses(int sd, struct sockaddr** list, int* count);

  // 0 when handed to the stack, -1 otherwise. On a failed send call the byte string is
  // destroyed and *payload set to none; otherwise it stays the caller's.
  int sctp_send_msg(uint32_t assoc_id, uint16_t stream, tagbstring** payload);

 private:
  int listen_socket = -1;
  pthread_t receive_thread{};
  std::list<sctp_association_s*> associations;  // oldest first, owned by the server
};

}  // namespace sctp

extern sctp::sctp_server* sctp_s_38412;
