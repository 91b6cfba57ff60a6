#pragma once
// Who may use the service API, as the listener and its workers check it: the source allow-list
// (PLUGIN.API.ALLOWED_SOURCES) and TLS (PLUGIN.API.TLS). A connection from outside the list is
// still read, so that its first request gets a clear 403 before it is closed; it reaches no
// route. Refusals are counted, and logged at most once a minute per source.

#include <optional>

#include "service_api/api_counters.h"
#include "service_api/api_tls_context.h"
#include "utils/refusal_log.h"
#include "utils/source_allow_list.h"

namespace service_api {

struct api_guard {
  api_guard(api_counters& counts, refusal_log& lines) : counts(counts), lines(lines) {}

  std::optional<source_allow_list> allowed;  // none: every source
  api_tls_context* tls = nullptr;            // none: cleartext HTTP
  api_counters& counts;
  refusal_log& lines;

  // Counts a refusal of `source` for `reason` and says whether it is due a log line (then
  // *unlogged holds the refusals of that source since its last line).
  bool refuse(const std::string& source, const char* reason, uint64_t* unlogged) const;
};

}  // namespace service_api
