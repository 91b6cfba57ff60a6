#pragma once
// IP addresses compared as addresses, not as text: "::ffff:10.0.0.1" is 10.0.0.1, "[::1]" is
// "::1". The API, the AMF list and the allow-lists all meet sources written in different forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

class IpAddress {
 public:
  // An IPv4 dotted quad or an IPv6 literal, with or without brackets; nothing else (no host
  // names, no ports, no zone ids). A v4-mapped IPv6 address is read as its IPv4 address.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; nullopt for any other family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

  bool is_v4() const { return v4_; }
  bool is_unspecified() const;  // 0.0.0.0 or ::
  // The canonical text, without brackets ("10.0.0.1", "::1").
  std::string text() const;
  // The text as a URL or Host header names it: IPv6 in brackets.
  std::string url_host() const;
  // Network-order bytes: 4 for IPv4, 16 for IPv6.
  const uint8_t* bytes() const { return bytes_.data(); }
  int byte_count() const { return v4_ ? 4 : 16; }

  friend bool operator==(const IpAddress& a, const IpAddress& b) {
    return a.v4_ == b.v4_ && a.bytes_ == b.bytes_;
  }
  friend bool operator!=(const IpAddress& a, const IpAddress& b) { return !(a == b); }

 private:
  friend class AddressBlock;  // masks a copy's bytes in place
  bool v4_ = true;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first 4
};

// An address block: "10.0.0.0/8", "fd00::/64", or a bare address (one address).
class AddressBlock {
 public:
  // nullopt for text that is not an address with an optional prefix length in range.
  static std::optional<AddressBlock> parse(std::string_view text);

  bool contains(const IpAddress& address) const;
  // "10.0.0.0/8" as written canonically (host bits as given are kept out: base is masked).
  std::string text() const;

 private:
  AddressBlock(IpAddress base, int prefix_length) : base_(base), prefix_length_(prefix_length) {}
  IpAddress base_;
  int prefix_length_;
};
