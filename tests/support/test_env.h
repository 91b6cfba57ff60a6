#pragma once
// Shared helpers for the tests: a private working folder, and reading back what was logged.

#include <cstddef>
#include <string>
#include <vector>

#include "n2_transport/sctp_server.h"
#include "relay/plugin_app.h"
#include "relay/relay_counters.h"
#include "service_api/api_counters.h"

namespace test_env {

// Moves into a new temporary folder and sets up the loggers with ./plugin.log there.
void enter_private_folder_with_log();

// The folder made by enter_private_folder_with_log.
const std::string& private_folder();

// The current length of ./plugin.log (after flushing), to read only what comes after it.
std::size_t log_mark();

// What was logged to ./plugin.log since `mark`.
std::string log_since(std::size_t mark);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// Path of a file of the project's own test data (tests/data/...).
std::string data_path(const std::string& name);

// Descriptors this process has open.
int open_descriptor_count();

// The uplink's AMF address list, set and read under its lock.
void set_amf_list(const std::vector<std::string>& addresses);
std::vector<std::string> amf_list();

// The relay's uplink as the association server's message handler, wired as main wires it.
sctp::message_handler relay_uplink();

// The time stamp file the tests' uplinks write, over the process's stream.
amf_application::timestamp_file& timestamps();
// The counter sets of the tests that wire no set of their own (as main would hand them).
relay_counters& relay_counts();
api_counters& api_counts();
// What the tests' uplink engines work with: the process's registry, the tests' time stamp
// file, the tests' relay counter set, no routing, HTTP/1.1.
amf_application::uplink_links uplink_links();

}  // namespace test_env
