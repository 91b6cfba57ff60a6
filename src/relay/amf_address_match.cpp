/*
 * Matches addresses by value as well as by text, and checks that an entry is an IP address or a
 * well-formed host name.
 */
#include "relay/amf_address_match.h"

#include <algorithm>
#include <cctype>

#include "utils/ip_address.h"

namespace amf_application {

std::optional<std::string> list_entry_for(const std::vector<std::string>& list, const std::string& source) {
  const std::optional<IpAddress> address = IpAddress::parse(source);
  for (const std::string& entry : list) {
    // The text comparison comes first so that a host name, which does not parse as an address, can
    // match too. The entry is returned as the list writes it, which may differ from `source`.
    if (entry == source) return entry;
    if (!address) continue;
    const std::optional<IpAddress> named = IpAddress::parse(entry);
    if (named && *named == *address) return entry;
  }
  return std::nullopt;
}

bool is_address_or_host_name(const std::string& entry) {
  if (IpAddress::parse(entry)) return true;
  // RFC 1123 host names: labels of 1 to 63 letters, digits and inner hyphens, 253 in all.
  if (entry.empty() || entry.size() > 253) return false;
  std::size_t start = 0;
  // The <= lets "a." run once more with start at 2, its size, where the empty last label is
  // refused.
  while (start <= entry.size()) {
    std::size_t end = entry.find('.', start);
    if (end == std::string::npos) end = entry.size();
    const std::size_t length = end - start;
    if (length == 0 || length > 63) return false;
    const auto label_begin = entry.begin() + static_cast<std::ptrdiff_t>(start);
    const auto label_end = entry.begin() + static_cast<std::ptrdiff_t>(end);
    // The cast is needed because isalnum is undefined for most negative values, which a plain char
    // may hold.
    if (!std::all_of(label_begin, label_end, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
      return false;
    if (entry[start] == '-' || entry[end - 1] == '-') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace amf_application
