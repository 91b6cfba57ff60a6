/*
 * Decides whether a new association may stay, by its peer address. On true the socket is left
 * untouched for the caller; on false it has already been closed, the refusal counted and perhaps
 * logged.
 */
#include "n2_transport/association_source_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "process_frame/logger.h"

namespace sctp {

bool association_source_check::admit(int fd, const struct sockaddr* from) {
  const std::optional<IpAddress> source = IpAddress::from_sockaddr(from);
  // An address that cannot be read is refused like one outside the list.
  if (source && allowed_.allows(*source)) return true;
  // A zero linger makes the close an ABORT instead of a SHUTDOWN.
  struct linger abort_on_close {};
  abort_on_close.l_onoff = 1;
  abort_on_close.l_linger = 0;
  // Must precede close(), which acts on the linger setting; a failure changes only how the
  // association ends.
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close) != 0) {
    Logger::sctp().warn("[socket(%d)] SO_LINGER: %s:%d; the refused association is shut down instead of aborted", fd,
                        std::strerror(errno), errno);
  }
  close(fd);
  counts_.refused.add({counters::refusal::n2_side, counters::refusal::n2_source});
  const std::string text = source ? source->text() : std::string("an unknown address");
  uint64_t unlogged = 0;
  // Every refusal is counted above, but log lines are limited per source text, so all unreadable
  // addresses share one limit.
  if (lines_.should_log(text, refusal_log::clock::now(), &unlogged)) {
    Logger::sctp().warn("N2 association from %s aborted: not in PLUGIN.INTERFACES.NGAP.ALLOWED_SOURCES (%llu more since the last line)",
                        text.c_str(), static_cast<unsigned long long>(unlogged));
  }
  return false;
}

}  // namespace sctp
