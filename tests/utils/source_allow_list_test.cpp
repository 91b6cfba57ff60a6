#include "utils/source_allow_list.h"

#include <gtest/gtest.h>

namespace {

struct allow_case {
  std::vector<std::string> list;
  const char* source;
  bool allowed;
};

class SourceAllowList : public ::testing::TestWithParam<allow_case> {};

TEST_P(SourceAllowList, AllowsExactlyTheSourcesInsideAnEntry) {
  const allow_case& c = GetParam();
  const auto list = source_allow_list::parse(c.list);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->allows(std::string(c.source)), c.allowed) << c.source << " against " << list->text();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceAllowList,
    ::testing::Values(
        allow_case{{"10.0.0.7"}, "10.0.0.7", true},                // a single address, inside
        allow_case{{"10.0.0.7"}, "10.0.0.8", false},               // its neighbour, outside
        allow_case{{"10.1.0.0/16"}, "10.1.0.0", true},             // a block's first address
        allow_case{{"10.1.0.0/16"}, "10.1.255.255", true},         // its last
        allow_case{{"10.1.0.0/16"}, "10.2.0.0", false},            // one past its end
        allow_case{{"10.1.0.0/16"}, "10.0.255.255", false},        // one before its start
        allow_case{{"192.0.2.0/24", "10.0.0.0/8"}, "10.9.9.9", true},  // any entry will do
        allow_case{{"0.0.0.0/0"}, "203.0.113.5", true},            // every IPv4 source
        allow_case{{"10.0.0.7"}, "::ffff:10.0.0.7", true},         // a v4-mapped source is its IPv4 address
        allow_case{{"fd00::/64"}, "fd00::1", true},
        allow_case{{"fd00::/64"}, "fd00:0:0:1::1", false},
        allow_case{{"0.0.0.0/0"}, "::1", false},                   // an IPv4 block holds no IPv6 source
        allow_case{{}, "127.0.0.1", false},                        // an empty list: nobody
        allow_case{{"10.0.0.0/8"}, "not an address", false}));

TEST(SourceAllowListParse, RefusesAnEntryThatIsNoAddressAndNamesIt) {
  std::string bad;
  EXPECT_FALSE(source_allow_list::parse({"10.0.0.0/8", "10.0.0.0/33"}, &bad));
  EXPECT_EQ(bad, "10.0.0.0/33");
  EXPECT_FALSE(source_allow_list::parse({"gnb.example"}, &bad));
  EXPECT_EQ(bad, "gnb.example");
}

}  // namespace
