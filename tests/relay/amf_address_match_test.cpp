// AMF list entries met as addresses: which entry a source names, which entries can be reached,
// and the uplink URL of each.

#include "relay/amf_address_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/uplink_exchange.h"

namespace {

using amf_application::amf_uplink_url;
using amf_application::is_address_or_host_name;
using amf_application::list_entry_for;

TEST(AmfAddressMatch, ASourceFindsTheEntryThatNamesItsAddress) {
  // The list mixes an IPv4 address, a bracketed IPv6 one, an IPv6 one not in its shortest form and
  // a host name, so a plain text comparison would miss some of the sources below.
  const std::vector<std::string> list = {"127.0.0.2", "[::1]", "fd00::0:1", "amf-1.example"};
  struct match_case {
    std::string source;
    std::optional<std::string> entry;
  } const cases[] = {
      {"127.0.0.2", "127.0.0.2"},         {"::ffff:127.0.0.2", "127.0.0.2"}, {"::1", "[::1]"},
      {"[::1]", "[::1]"},                 {"fd00::1", "fd00::0:1"},          {"amf-1.example", "amf-1.example"},
      {"127.0.0.3", std::nullopt},        {"::2", std::nullopt},             {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(list_entry_for(list, c.source), c.entry) << c.source;
}

TEST(AmfAddressMatch, AnEntryIsAnAddressOrAHostName) {
  for (const char* good : {"127.0.0.2", "::1", "[::1]", "::ffff:10.0.0.1", "amf", "amf-1.core.example", "a1"}) {
    EXPECT_TRUE(is_address_or_host_name(good)) << good;
  }
  // A scheme, an unclosed bracket, a trailing blank or a final dot is enough to refuse an entry;
  // nothing is trimmed first.
  for (const char* bad : {"", "a,b", "::1:8282:x", "[::1", "http://amf", "amf_1", "-amf", "amf-", "a..b", "10.0.0.1 ",
                          "amf.example."}) {
    EXPECT_FALSE(is_address_or_host_name(bad)) << bad;
  }
}

// libcurl takes an IPv6 host only in brackets; the Host header follows the URL.
TEST(AmfAddressMatch, TheUplinkUrlBracketsIpv6WithOrWithoutBracketsGiven) {
  EXPECT_EQ(amf_uplink_url("127.0.0.2", 8282, 7, 1), "http://127.0.0.2:8282/namf-comm/v1/plugin_n2/7/1");
  EXPECT_EQ(amf_uplink_url("::1", 8282, 7, 1), "http://[::1]:8282/namf-comm/v1/plugin_n2/7/1");
  // Brackets already given stay a single pair, and 7 and 1 become the last two path segments in
  // that order.
  EXPECT_EQ(amf_uplink_url("[fd00::1]", 9, 7, 1), "http://[fd00::1]:9/namf-comm/v1/plugin_n2/7/1");
  EXPECT_EQ(amf_uplink_url("amf-1", 8282, 7, 1), "http://amf-1:8282/namf-comm/v1/plugin_n2/7/1");
}

}  // namespace
