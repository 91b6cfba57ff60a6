/*
 * Reads addresses from text or socket structures into one form, a family flag and network-order
 * bytes, so that equality is a plain comparison. Both ways in fold v4-mapped IPv6 into IPv4, which
 * lets a peer seen on a dual-stack socket match an IPv4 entry. Blocks build on this: the base is
 * masked once when parsed, and a candidate is masked the same way before the two are compared.
 */
#include "utils/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view strip_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    return text.substr(1, text.size() - 2);
  return text;
}

// Keeps the first `prefix_length` bits of `bytes`, clears the rest.
void mask(uint8_t* bytes, int byte_count, int prefix_length) {
  for (int i = 0; i < byte_count; ++i) {
    const int bits = prefix_length - i * 8;
    if (bits >= 8) continue;
    bytes[i] = bits <= 0 ? 0 : static_cast<uint8_t>(bytes[i] & (0xff << (8 - bits)));
  }
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton takes a NUL-terminated string; an address literal is never longer than this.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN + 2) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const bool bracketed = text.front() == '[';
  const std::string bare(strip_brackets(text));
  // An opening bracket without its closing one was not stripped, so the sizes do not differ by 2.
  if (bracketed && bare.size() + 2 != text.size()) return std::nullopt;
  IpAddress address;
  if (!bracketed && inet_pton(AF_INET, bare.c_str(), address.bytes_.data()) == 1) return address;
  uint8_t v6[16];
  if (inet_pton(AF_INET6, bare.c_str(), v6) != 1) return std::nullopt;
  if (std::memcmp(v6, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    std::memcpy(address.bytes_.data(), v6 + 12, 4);
    return address;
  }
  address.v4_ = false;
  std::memcpy(address.bytes_.data(), v6, 16);
  return address;
}

// The caller's storage must be as large as its family's structure, since the pointer is cast on
// sa_family alone. Port and scope id are not kept.
std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* socket_address) {
  if (socket_address == nullptr) return std::nullopt;
  IpAddress address;
  if (socket_address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(socket_address);
    std::memcpy(address.bytes_.data(), &v4->sin_addr, 4);
    return address;
  }
  if (socket_address->sa_family != AF_INET6) return std::nullopt;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(socket_address);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&v6->sin6_addr);
  if (std::memcmp(bytes, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    std::memcpy(address.bytes_.data(), bytes + 12, 4);
    return address;
  }
  address.v4_ = false;
  std::memcpy(address.bytes_.data(), bytes, 16);
  return address;
}

bool IpAddress::is_unspecified() const {
  for (int i = 0; i < byte_count(); ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

std::string IpAddress::url_host() const { return v4_ ? text() : "[" + text() + "]"; }

std::optional<AddressBlock> AddressBlock::parse(std::string_view text) {
  const auto slash = text.find('/');
  const auto base = IpAddress::parse(text.substr(0, slash));
  if (!base) return std::nullopt;
  const int max_length = base->byte_count() * 8;
  int prefix_length = max_length;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits at most keep the sum below 1000, so it cannot overflow.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    prefix_length = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix_length = prefix_length * 10 + (c - '0');
    }
    if (prefix_length > max_length) return std::nullopt;
  }
  IpAddress masked = *base;
  mask(masked.bytes_.data(), masked.byte_count(), prefix_length);
  return AddressBlock(masked, prefix_length);
}

// `base_` is already masked, so only the candidate needs it. Prefix 0 clears every bit and thus
// matches any address of the same family.
bool AddressBlock::contains(const IpAddress& address) const {
  if (address.is_v4() != base_.is_v4()) return false;
  IpAddress masked = address;
  mask(masked.bytes_.data(), masked.byte_count(), prefix_length_);
  return masked == base_;
}

std::string AddressBlock::text() const {
  return base_.text() + "/" + std::to_string(prefix_length_);
}
