#pragma once
// Who may connect: a list of addresses and address blocks. A source is allowed when any entry
// contains it. An empty list allows nobody: an operator who set the list and left it empty
// asked for a closed door, not an open one.

#include <optional>
#include <string>
#include <vector>

#include "utils/ip_address.h"

class source_allow_list {
 public:
  // nullopt when an entry is not an address or block; `bad` then names the first such entry.
  static std::optional<source_allow_list> parse(const std::vector<std::string>& entries, std::string* bad = nullptr);

  bool allows(const IpAddress& source) const;
  // false for text that is not an address at all.
  bool allows(const std::string& source) const;
  // "10.0.0.0/8, 192.0.2.7/32", or "(none)" for an empty list.
  std::string text() const;

 private:
  std::vector<AddressBlock> blocks_;
};
