/*
 * Checks address parsing, comparison and block membership, mostly from tables. Parsing reduces
 * every accepted spelling to one canonical address, with IPv4-mapped IPv6 folded into plain IPv4,
 * and the comparison and block tests rely on that folding. The block table parses both sides
 * before asking for membership, so a failure there can also come from parsing.
 */
#include "utils/ip_address.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

TEST(IpAddress, ReadsLiteralsInEveryFormAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // nullopt: not an address
    bool v4;
  };
  // The v4 flag is read only for rows that parse; rows with nullopt leave the loop before it. The
  // last row is 10 characters long, so its zero byte and the "x" after it must be seen.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"::1", "::1", false},
      {"[::1]", "::1", false},
      {"[::]", "::", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},  // v4-mapped is the IPv4 address
      {"[::ffff:127.0.0.1]", "127.0.0.1", true},
      {"FD00:0:0::1", "fd00::1", false},
      {"[10.0.0.1]", std::nullopt, true},  // brackets are for IPv6 only
      {"[::1", std::nullopt, true},
      {"::1]", std::nullopt, true},
      {"10.0.0.1:80", std::nullopt, true},
      {"10.0.0", std::nullopt, true},
      {"256.0.0.1", std::nullopt, true},
      {"localhost", std::nullopt, true},
      {"10.0.0.1,10.0.0.2", std::nullopt, true},
      {"fe80::1%eth0", std::nullopt, true},
      {"", std::nullopt, true},
      {std::string("10.0.0.1\0x", 10), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = IpAddress::parse(c.text);
    ASSERT_EQ(address.has_value(), c.canonical.has_value());
    if (!address) continue;
    EXPECT_EQ(address->text(), *c.canonical);
    EXPECT_EQ(address->is_v4(), c.v4);
    EXPECT_EQ(address->url_host(), c.v4 ? *c.canonical : "[" + *c.canonical + "]");
  }
}

TEST(IpAddress, ComparesAddressesNotText) {
  EXPECT_EQ(*IpAddress::parse("::ffff:10.1.2.3"), *IpAddress::parse("10.1.2.3"));
  EXPECT_EQ(*IpAddress::parse("[::1]"), *IpAddress::parse("0:0::1"));
  EXPECT_NE(*IpAddress::parse("::1"), *IpAddress::parse("127.0.0.1"));
  EXPECT_NE(*IpAddress::parse("::"), *IpAddress::parse("0.0.0.0"));
  EXPECT_TRUE(IpAddress::parse("::")->is_unspecified());
  EXPECT_TRUE(IpAddress::parse("0.0.0.0")->is_unspecified());
  EXPECT_FALSE(IpAddress::parse("::1")->is_unspecified());

  // An IPv4 peer of a dual-stack socket is reported in this AF_INET6 form, and it must equal the
  // plain address.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.168.7.9", &mapped.sin6_addr), 1);
  EXPECT_EQ(*IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&mapped)),
            *IpAddress::parse("192.168.7.9"));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&v4))->text(), "127.0.0.1");
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::from_sockaddr(&other));
}

TEST(AddressBlock, HoldsExactlyItsAddresses) {
  struct Case {
    std::string block;
    std::string address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the base do not count
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"192.168.1.7", "192.168.1.7", true},  // a bare address is one address
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.1.7/32", "::ffff:192.168.1.7", true},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "::1", false},  // families never match each other
      {"fd00::/64", "fd00::abcd", true},
      {"fd00::/64", "fd00:0:0:1::1", false},
      {"::/0", "2001:db8::1", true},
      {"[::1]/128", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block + " " + c.address);
    const auto block = AddressBlock::parse(c.block);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->contains(*IpAddress::parse(c.address)), c.inside);
  }
  EXPECT_EQ(AddressBlock::parse("10.1.2.3/8")->text(), "10.0.0.0/8");
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x",
                          "10.0.0.0/0008", "host/8", "/8", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AddressBlock::parse(bad));
  }
}
