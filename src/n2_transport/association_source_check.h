#pragma once
// The N2 allow-list: an association whose peer address is outside PLUGIN.INTERFACES.NGAP.
// ALLOWED_SOURCES is aborted right after accept, before any of its messages is read. Each
// refusal is counted; the log has a line per source a minute at most.

#include <sys/socket.h>

#include "n2_transport/n2_counters.h"
#include "utils/refusal_log.h"
#include "utils/source_allow_list.h"

namespace sctp {

class association_source_check {
 public:
  association_source_check(source_allow_list allowed, n2_counters& counts) : allowed_(std::move(allowed)), counts_(counts) {}

  // Receiver thread, right after accept: true when `from` may speak; otherwise the association
  // on `fd` has been aborted (no graceful shutdown: the peer learns at once) and `fd` closed.
  bool admit(int fd, const struct sockaddr* from);

 private:
  source_allow_list allowed_;
  n2_counters& counts_;
  refusal_log lines_;
};

}  // namespace sctp
