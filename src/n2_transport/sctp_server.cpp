#include "n2_transport/sctp_server.h"

sctp::sctp_server* sctp_s_38412 = nullptr;

namespace sctp {
sctp_server::sctp_server(const char*, uint16_t) {}
sctp_server::~sctp_server() {}
int sctp_server::create_socket(const char*, uint16_t) { return -1; }
void sctp_server::start_receive(sctp_server*) {}
void* sctp_server::sctp_receiver_thread(void*) { return nullptr; }
int sctp_server::sctp_read_from_socket(int, uint32_t) { return -1; }
int sctp_server::handle_assoc_change(int, uint32_t, struct sctp_assoc_change*) { return -1; }
sctp_association_s* sctp_server::add_new_association(int, uint32_t, struct sctp_assoc_change*) { return nullptr; }
sctp_association_s* sctp_server::sctp_is_assoc_in_list(uint32_t) { return nullptr; }
int sctp_server::sctp_handle_com_down(uint32_t) { return 0; }
int sctp_server::sctp_handle_reset(uint32_t) { return 0; }
int sctp_server::sctp_get_peeraddresses(int, struct sockaddr**, int*) { return -1; }
int sctp_server::sctp_get_localaddresses(int, struct sockaddr**, int*) { return -1; }
int sctp_server::sctp_send_msg(uint32_t, uint16_t, tagbstring**) { return -1; }
}  // namespace sctp
