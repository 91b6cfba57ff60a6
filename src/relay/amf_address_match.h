#pragma once
// The AMF list names AMFs as operators wrote them ("::1", "[::1]", "10.0.0.1"); a downlink's
// source comes from the socket in its own form (a v4-mapped address when the API listens on
// "::"). Both meet here as addresses, so that the list's own text keys bindings and counts.

#include <optional>
#include <string>
#include <vector>

namespace amf_application {

// The list entry that names the address of `source`, as the list writes it; the entry equal to
// `source` as text when it is no address (a host name); none when no entry names it.
std::optional<std::string> list_entry_for(const std::vector<std::string>& list, const std::string& source);

// An AMF list entry that can be reached: an IPv4 or IPv6 literal (brackets allowed) or a host
// name of letters, digits, hyphens and dots.
bool is_address_or_host_name(const std::string& entry);

}  // namespace amf_application
