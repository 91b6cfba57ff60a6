#pragma once
// The process's limit of open descriptors. Every gNB association and every API connection
// holds one, so the relay takes all the system allows it: the soft limit is raised to the
// hard limit at start.

namespace descriptor_limit {

// Raises the soft RLIMIT_NOFILE to the hard limit (or, when the hard limit is unlimited, to
// the kernel's ceiling fs.nr_open) and logs both figures on logger plugin_app. A failure is
// logged as a warning and the relay goes on with the limit it has.
void raise_to_hard_limit();

}  // namespace descriptor_limit
