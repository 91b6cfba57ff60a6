/*
 * Raises the soft limit of open descriptors as far as the hard limit lets it go and logs the
 * outcome. The hard limit is passed back unchanged, and raising the soft one up to it needs no
 * privilege on Linux. Failures end in a warning and a plain return, so the caller gets no status.
 */
#include "process_frame/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "process_frame/logger.h"

namespace descriptor_limit {

namespace {

std::string text_of(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

// The most descriptors one process may have open, for an unlimited hard limit.
rlim_t kernel_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  // A file that cannot be opened or parsed, or that holds 0, falls through to the fixed value.
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1048576;  // the kernel's default ceiling
}

}  // namespace

void raise_to_hard_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    Logger::plugin_app().warn("Cannot read the descriptor limit: %s:%d", std::strerror(err), err);
    return;
  }
  // With soft 1024 and hard 4096 the target is 4096. An unlimited hard limit gives no number to
  // aim at, so the kernel's ceiling stands in.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
  if (limit.rlim_cur == wanted) {
    Logger::plugin_app().startup("Descriptor limit: soft %s, hard %s", text_of(limit.rlim_cur).c_str(),
                                 text_of(limit.rlim_max).c_str());
    return;
  }
  // Kept for the log lines, because the next line overwrites the soft value.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    Logger::plugin_app().warn("Descriptor limit: soft %s, hard %s; raising the soft limit failed: %s:%d",
                              text_of(before).c_str(), text_of(limit.rlim_max).c_str(), std::strerror(err), err);
    return;
  }
  Logger::plugin_app().startup("Descriptor limit: soft %s raised to %s, hard %s", text_of(before).c_str(),
                               text_of(wanted).c_str(), text_of(limit.rlim_max).c_str());
}

}  // namespace descriptor_limit
